/*
 * Computes a Hobeta header's checksum, and checks or writes a whole header with it; the writer
 * fills the other fields first, because the sum covers them.
 */
#include "host/pure/hobeta.h"

#include <cstring>

namespace tov::host {

std::uint16_t hobeta_checksum(const std::uint8_t* header) {
    std::uint16_t sum = 0;
    // Fifteen zero bytes give 0 + 1 + ... + 14 = 105, so a header of zeros fails the check.
    for (std::uint16_t i = 0; i < HOBETA_CHECKED; ++i) sum = static_cast<std::uint16_t>(sum + header[i] * 257u + i);
    return sum;
}

bool hobeta_header_is_valid(const std::uint8_t* header) {
    return hobeta_checksum(header) == get_word(header + HOBETA_CHECKSUM);
}

void put_hobeta_header(const std::uint8_t* name, std::uint8_t type, std::uint16_t start, std::uint16_t length,
                       std::uint8_t sectors, std::uint8_t* header) {
    std::memmove(header + HOBETA_NAME, name, HOBETA_NAME_SIZE);
    header[HOBETA_TYPE] = type;
    put_word(header + HOBETA_START, start);
    put_word(header + HOBETA_LENGTH, length);
    header[HOBETA_ZERO] = 0;
    header[HOBETA_SECTORS] = sectors;
    put_word(header + HOBETA_CHECKSUM, hobeta_checksum(header));
}

}  // namespace tov::host
