#include "images/send.h"

#include <cstring>

#include "host/pure/cp866.h"
#include "host/pure/dos_names.h"
#include "host/host.h"
#include "images/image.h"
#include "images/scratch.h"
#include "link/frame.h"
#include "protocol/block.h"
#include "protocol/codes.h"
#include "protocol/reply.h"

namespace tov {

namespace {
constexpr int NAME_COLUMNS = 8;
constexpr int EXTENSION_COLUMNS = 4;
// Of the final block, only the first 250 bytes are refilled from the image.
constexpr std::uint16_t FINAL_BLOCK_FILL = 250;

void print_padded(host::Console& console, const char* text, int columns) {
    host::print(console, "%s", text);
    for (int n = static_cast<int>(std::strlen(text)); n < columns; ++n) host::print(console, " ");
}
}  // namespace

void backspace_counter(ProtocolSession& s) {
    for (int i = 0; i < 3; ++i) host::put_char(s.console, '\b');
}

std::int32_t transfer_speed(std::uint8_t sectors, std::int32_t elapsed) {
    std::int32_t bytes = sectors * SECTOR_SIZE;
    return elapsed != 0 ? bytes / elapsed : bytes;
}

void show_speed(ProtocolSession& s, std::uint8_t sectors, std::int32_t started) {
    std::int32_t elapsed = s.clock.seconds() - started;
    host::print(s.console, " ok. %2ld сек CPS=%i"_cp866, static_cast<long>(elapsed), static_cast<int>(transfer_speed(sectors, elapsed)));
}

bool send_image(ImagesSession& s, const char* path) {
    if (!await_ready(s)) return false;
    const std::uint8_t* image = s.transfer_buffer.data();
    if (path[0] != 0) {
        host::print(s.console, "\nMS-DOS file: ");
        // No frame is in use until the first block, which fills s.tx
        // afresh: the split name goes into the payloads.
        char* name = rx_scratch(s);
        char* extension = tx_scratch(s);
        host::split_path(path, name, extension);
        print_padded(s.console, name, NAME_COLUMNS);
        print_padded(s.console, extension, EXTENSION_COLUMNS);
    }
    host::print(s.console, "  ");
    for (int i = 0; i < host::HOBETA_NAME_SIZE; ++i) host::print(s.console, "%c", image[host::HOBETA_NAME + i]);
    std::uint8_t sectors = image[host::HOBETA_SECTORS];
    host::print(s.console, "<%c> %3u    ", image[host::HOBETA_TYPE], static_cast<unsigned>(sectors));

    std::int32_t started = s.clock.seconds();
    std::uint8_t* data = s.tx.payload.data() + BLOCK_DATA_OFFSET;
    for (std::uint16_t k = 1; k <= sectors; ++k) {
        backspace_counter(s);
        host::print(s.console, "%3i", k);
        std::memcpy(data, image + (k - 1) * SECTOR_SIZE, SECTOR_SIZE);
        if (!send_block(s, k)) return false;
    }
    // The final block carries the image's last 17 bytes and what follows them
    // in the buffer; its last six bytes stay as block S left them. Without a
    // block S they would be whatever an earlier frame left, so they are cleared.
    std::memcpy(data, image + sectors * SECTOR_SIZE, FINAL_BLOCK_FILL);
    if (sectors == 0) std::memset(data + FINAL_BLOCK_FILL, 0, SECTOR_SIZE - FINAL_BLOCK_FILL);
    if (!send_block(s, static_cast<std::uint16_t>(sectors + 1))) return false;

    s.tx.payload[0] = EOT;
    s.tx.length = 1;
    if (!send_until_ack(s)) return false;
    backspace_counter(s);
    show_speed(s, sectors, started);
    return true;
}

}  // namespace tov
