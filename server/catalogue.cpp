#include "server/catalogue.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/pure/dos_names.h"
#include "host/host.h"
#include "images/image.h"
#include "images/scratch.h"
#include "images/send.h"
#include "link/frame.h"
#include "protocol/codes.h"
#include "protocol/reply.h"
#include "server/batch.h"

namespace tov {

namespace {
constexpr std::uint32_t TEXT_LIMIT = 65000;  // a file line is added only below this length
constexpr int NAME_COLUMNS = 8;
constexpr int EXTENSION_COLUMNS = 5;

// Builds the catalogue text in the transfer buffer behind the header.
struct Text {
    explicit Text(std::uint8_t* buffer_in) : buffer(buffer_in) {}
    std::uint8_t* buffer;
    std::uint32_t length = 0;
    char* at() { return reinterpret_cast<char*>(buffer) + host::HOBETA_HEADER_SIZE + length; }
    void add(const char* s) {
        std::size_t n = std::strlen(s);
        std::memcpy(at(), s, n);
        length += static_cast<std::uint32_t>(n);
    }
    void add_padded(const char* s, int columns) {
        add(s);
        for (int n = static_cast<int>(std::strlen(s)); n < columns; ++n) add(" ");
    }
};
}  // namespace

void send_catalogue(ImagesSession& s) {
    Text text(s.transfer_buffer.data());
    text.add(" -= ");
    text.add(current_dir_scratch(s));
    text.add(" =-\r");

    host::Files& files = s.files;
    host::FoundFile found{};
    for (int more = files.find_first("*.*", found); more == 0 && text.length < TEXT_LIMIT;
         more = files.find_next(found)) {
        // The directory in rx_scratch() is in the text already; the split
        // name takes its place.
        char* name = rx_scratch(s);
        char* extension = tx_scratch(s);
        host::split_path(found.name, name, extension);
        text.add_padded(name, NAME_COLUMNS);
        text.add_padded(extension, EXTENSION_COLUMNS);
        char digits[11];
        std::snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(found.size));
        text.add(digits);
        text.add("\r");
    }
    // The text ends in a NUL, and nothing of an earlier image travels behind it.
    std::uint32_t end = host::HOBETA_HEADER_SIZE + text.length;
    std::memset(s.transfer_buffer.data() + end, 0, TRANSFER_BUFFER_SIZE - end);
    make_header(s.transfer_buffer.data(), "PC-CAT      ", static_cast<std::uint16_t>(text.length));

    if (!send_command(s, CMD_FILES, 1)) return;
    host::print(s.console, "\n");
    if (!send_image(s, "")) return;
    end_batch(s);
}

}  // namespace tov
