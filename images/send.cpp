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

void print_padded(const char* text, int columns) {
    host::print("%s", text);
    for (int n = static_cast<int>(std::strlen(text)); n < columns; ++n) host::print(" ");
}
}  // namespace

void backspace_counter() {
    for (int i = 0; i < 3; ++i) host::put_char('\b');
}

std::int32_t transfer_speed(std::uint8_t sectors, std::int32_t elapsed) {
    std::int32_t bytes = sectors * SECTOR_SIZE;
    return elapsed != 0 ? bytes / elapsed : bytes;
}

void show_speed(std::uint8_t sectors, std::int32_t started) {
    std::int32_t elapsed = host::clock().seconds() - started;
    host::print(" ok. %2ld сек CPS=%i"_cp866, static_cast<long>(elapsed), static_cast<int>(transfer_speed(sectors, elapsed)));
}

std::int16_t send_image(const char* path) {
    if (await_ready() != 0) return 1;
    const std::uint8_t* image = transfer_buffer.data();
    if (path[0] != 0) {
        host::print("\nMS-DOS file: ");
        // No frame is in use until the first block, which fills tx_frame
        // afresh: the split name goes into the payloads.
        char* name = rx_scratch();
        char* extension = tx_scratch();
        host::split_path(path, name, extension);
        print_padded(name, NAME_COLUMNS);
        print_padded(extension, EXTENSION_COLUMNS);
    }
    host::print("  ");
    for (int i = 0; i < host::HOBETA_NAME_SIZE; ++i) host::print("%c", image[host::HOBETA_NAME + i]);
    std::uint8_t sectors = image[host::HOBETA_SECTORS];
    host::print("<%c> %3u    ", image[host::HOBETA_TYPE], static_cast<unsigned>(sectors));

    std::int32_t started = host::clock().seconds();
    std::uint8_t* data = tx_frame.payload.data() + BLOCK_DATA_OFFSET;
    for (std::uint16_t k = 1; k <= sectors; ++k) {
        backspace_counter();
        host::print("%3i", k);
        std::memcpy(data, image + (k - 1) * SECTOR_SIZE, SECTOR_SIZE);
        if (send_block(k) != 0) return 1;
    }
    // The final block carries the image's last 17 bytes and what follows them
    // in the buffer; its last six bytes stay as block S left them. Without a
    // block S they would be whatever an earlier frame left, so they are cleared.
    std::memcpy(data, image + sectors * SECTOR_SIZE, FINAL_BLOCK_FILL);
    if (sectors == 0) std::memset(data + FINAL_BLOCK_FILL, 0, SECTOR_SIZE - FINAL_BLOCK_FILL);
    if (send_block(static_cast<std::uint16_t>(sectors + 1)) != 0) return 1;

    tx_frame.payload[0] = EOT;
    tx_frame.length = 1;
    if (send_until_ack() != 0) return 1;
    backspace_counter();
    show_speed(sectors, started);
    return 0;
}

}  // namespace tov
