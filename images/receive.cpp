#include "images/receive.h"

#include <cstring>

#include "host/pure/cp866.h"
#include "host/host.h"
#include "images/image.h"
#include "images/send.h"
#include "link/frame.h"
#include "protocol/block.h"
#include "protocol/codes.h"
#include "protocol/log.h"
#include "protocol/reply.h"

namespace tov {

namespace {
constexpr int ANNOUNCE_SYN_CODES = 10;
// The pauses between the three ACKs that tell the peer its file is stored.
constexpr std::uint16_t FIRST_ACK_PAUSE_MS = 50;
constexpr std::uint16_t SECOND_ACK_PAUSE_MS = 100;

std::uint8_t* block_data(ProtocolSession& s) { return s.rx.payload.data() + BLOCK_DATA_OFFSET; }

// The log's word on where a received file is kept.
struct ConsoleStoreLog final : host::StoreLog {
    explicit ConsoleStoreLog(host::Console& console_in) : console(console_in) {}
    void kept_as(const char* shown_name, std::uint32_t size) override {
        host::print(console, " MS-DOS name: %s %5u", shown_name, static_cast<unsigned>(size));
    }
    host::Console& console;
};

// Stores the image in the transfer buffer, of `sectors` sectors, as the
// current drive keeps received files. True when it is on disk whole.
bool store_received(ImagesSession& s, std::uint8_t sectors) {
    const host::ReceivedFile file{s.transfer_buffer.data(),
                                  static_cast<std::uint32_t>(sectors * SECTOR_SIZE + host::HOBETA_HEADER_SIZE),
                                  s.settings.hobeta};
    ConsoleStoreLog log(s.console);
    return s.files.store_received(file, log);
}

// The file's line on the console: its name, type and sectors, as the header gives them.
void show_file_line(ProtocolSession& s, const std::uint8_t* header) {
    host::print(s.console, "\nfile: ");
    for (int i = 0; i < host::HOBETA_NAME_SIZE; ++i) host::print(s.console, "%c", header[host::HOBETA_NAME + i]);
    host::print(s.console, "<%c> %3u    ", header[host::HOBETA_TYPE], static_cast<unsigned>(header[host::HOBETA_SECTORS]));
}

// Takes the blocks behind block 1 into the transfer buffer: the sectors and,
// for an image with sectors, the block with its last 17 bytes; then the EOT.
// False when the batch is over (reported).
bool receive_rest(ImagesSession& s, std::uint8_t sectors) {
    std::uint8_t k = 1;
    while (k < sectors) {
        if (!request_block(s, static_cast<std::int16_t>(k + 1))) return false;
        std::memcpy(s.transfer_buffer.data() + k * SECTOR_SIZE, block_data(s), SECTOR_SIZE);
        backspace_counter(s);
        host::print(s.console, "%3i", k);
        ++k;
    }
    backspace_counter(s);
    // An image of S sectors comes in S + 1 blocks; without sectors, block 1
    // was the last and carried the whole header.
    if (sectors >= 1) {
        if (!request_block(s, static_cast<std::int16_t>((k + 1) % 256))) return false;
        std::memcpy(s.transfer_buffer.data() + k * SECTOR_SIZE, block_data(s), host::HOBETA_HEADER_SIZE);
    }
    return request_block(s, EXPECT_EOT);
}

// Receives one file and stores it. True when it is on disk and
// acknowledged, false when the batch is over (ended by the peer or failed).
bool receive_one_file(ImagesSession& s) {
    if (!request_block(s, 1)) return false;
    std::int32_t started = s.clock.seconds();
    const std::uint8_t* header = block_data(s);
    if (!host::hobeta_header_is_valid(header)) {
        abort_with(s, "нет заголовка HOBETA!"_cp866);
        return false;
    }
    const std::uint8_t sectors = header[host::HOBETA_SECTORS];
    show_file_line(s, header);

    std::memcpy(s.transfer_buffer.data(), block_data(s), SECTOR_SIZE);
    if (!receive_rest(s, sectors)) return false;

    if (!store_received(s, sectors)) {
        abort_with(s, "невозможно создать файл!"_cp866);
        return false;
    }
    // The peer learns that its file is complete only now that it is on disk.
    send_code(s, ACK);
    s.clock.delay_ms(FIRST_ACK_PAUSE_MS);
    send_code(s, ACK);
    s.clock.delay_ms(SECOND_ACK_PAUSE_MS);
    send_code(s, ACK);
    show_speed(s, sectors, started);
    return true;
}
}  // namespace

void receive_files(ImagesSession& s) { receive_files(s, BATCH_FILE_LIMIT); }

void receive_files(ImagesSession& s, std::uint32_t file_limit) {
    log_section(s, "in file(s)");
    host::print(s.console, "\n                 Число файлов=%i"_cp866, static_cast<int>(s.rx.payload[3]));
    for (int i = 0; i < ANNOUNCE_SYN_CODES; ++i) send_code(s, SYN);
    for (std::uint32_t file = 0; file < file_limit; ++file) {
        if (!receive_one_file(s)) return;
    }
    // A peer that is still sending hears that the batch is over, as at every other end.
    abort_with(s, "End receive");
}

}  // namespace tov
