#include "images/image.h"

#include <cstring>

#include "host/pure/dos_names.h"
#include "host/host.h"
#include "protocol/reply.h"

namespace tov {

void make_header(std::uint8_t* header, const char* name, std::uint16_t length) {
    constexpr int NAME_SCAN = 13;  // characters of the name looked at
    std::memset(header, ' ', host::HOBETA_HEADER_SIZE);
    int placed = 0;
    for (int i = 0; i < NAME_SCAN && name[i] != 0; ++i) {
        auto c = static_cast<std::uint8_t>(name[i]);
        if (c > ' ') header[placed++] = c;
    }
    const auto sectors = static_cast<std::uint8_t>((length >> 8) + ((length & 0xFF) != 0 ? 1 : 0));
    host::put_hobeta_header(header, 'C', 0, length, sectors, header);  // the name is in place
}

bool is_hobeta_image(const std::uint8_t* header, const char* name, std::int32_t size) {
    if (size < host::HOBETA_HEADER_SIZE) return false;
    if (host::hobeta_header_is_valid(header)) return true;
    char base[host::SPLIT_NAME_SIZE];
    char extension[host::SPLIT_EXTENSION_SIZE];
    host::split_path(name, base, extension);
    std::uint8_t sectors = header[host::HOBETA_SECTORS];
    return extension[0] == '.' && extension[1] == '$' && extension[2] != 0 && extension[3] == 0 && sectors >= 1 &&
           size == host::HOBETA_HEADER_SIZE + sectors * SECTOR_SIZE && header[host::HOBETA_ZERO] == 0;
}

namespace {
// The last component of a path: a made header names the file, not its directory.
const char* bare_name(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != 0; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
    }
    return name;
}

bool refuse(ImagesSession& s) {
    abort_with(s, "File too long  or  No file");
    return false;
}
}  // namespace

bool load_file(ImagesSession& s, const char* path) {
    host::Files& files = s.files;
    auto& transfer_buffer = s.transfer_buffer;
    int handle = files.open_read(path);
    if (handle < 0) {
        files.report_failure("read", path, files.last_error());
        return refuse(s);
    }
    std::int32_t length = files.length(handle);
    if (length < 0 || length > MAX_IMAGE_SIZE) {
        // A file too long is no failure of the file services: no reason to give.
        files.report_failure("read", path, length < 0 ? files.last_error() : 0);
        files.close(handle);
        return refuse(s);
    }
    // The whole file is read once, behind the room for a made header; an
    // image that brings its own header then moves down to offset 0.
    std::uint8_t* file_bytes = transfer_buffer.data() + host::HOBETA_HEADER_SIZE;
    std::int32_t got = length == 0 ? 0 : files.read(handle, file_bytes, static_cast<std::uint32_t>(length));
    if (got != length) files.report_failure("read", path, files.last_error());
    files.close(handle);
    if (got != length) return refuse(s);

    std::uint32_t image_end;
    if (is_hobeta_image(file_bytes, path, length)) {
        std::memmove(transfer_buffer.data(), file_bytes, static_cast<std::size_t>(length));
        // Send a valid header even when the file's own checksum is wrong.
        host::put_word(transfer_buffer.data() + host::HOBETA_CHECKSUM, host::hobeta_checksum(transfer_buffer.data()));
        image_end = static_cast<std::uint32_t>(length);
    } else {
        // A plain file needs a sector count that the header can hold.
        if (length > MAX_PLAIN_SIZE) return refuse(s);
        make_header(transfer_buffer.data(), bare_name(path), static_cast<std::uint16_t>(length));
        image_end = host::HOBETA_HEADER_SIZE + static_cast<std::uint32_t>(length);
    }
    // Nothing of an earlier file may travel behind this image.
    std::memset(transfer_buffer.data() + image_end, 0, TRANSFER_BUFFER_SIZE - image_end);
    return true;
}

}  // namespace tov
