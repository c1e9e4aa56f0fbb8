#include "soak_oracle.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "sim/zx_exchanges.h"

namespace tov::soak {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::uint16_t word_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
bool header_holds(const std::uint8_t* h) { return sim::header_checksum(h) == (h[15] | h[16] << 8); }

// What tov must store for a received image: the whole image with HOBETA on;
// with it off, the data, no more than the header's length and no more than
// the sectors received.
Bytes stored_form(const Bytes& image, bool hobeta) {
    if (hobeta) return image;
    std::size_t n = std::min<std::size_t>(word_at(image, 11), std::size_t{image[14]} * SECTOR);
    return Bytes(image.begin() + HEADER, image.begin() + static_cast<std::ptrdiff_t>(HEADER + n));
}

// The name a received image is stored under, without its collision character.
std::string stored_name(const Bytes& image, bool hobeta) {
    auto dos = [](std::uint8_t c) {
        bool bad = c < 0x20 || c == ' ' || c == '"' || (c >= 0x2A && c <= 0x2C) || c == '.' || c == '/' ||
                   (c >= 0x3A && c <= 0x3F) || (c >= 0x5B && c <= 0x5E) || (c >= 0x7B && c <= 0x7F);
        return bad ? '_' : static_cast<char>(c);
    };
    std::string name;
    for (int i = 0; i < 8; ++i) name += dos(image[static_cast<std::size_t>(i)]);
    name += hobeta ? ".$" : ".";
    name += dos(image[8]);
    return name;
}

bool name_fits(const std::string& on_disk, const std::string& base) {
    std::string a = upper(on_disk), b = upper(base);
    if (a == b) return true;
    return a.size() == b.size() + 1 && a.compare(0, b.size(), b) == 0 && std::isalnum(static_cast<unsigned char>(a.back()));
}

std::string extension_of(const std::string& name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}

// A header made for a plain file: the first eight characters above a blank
// among the first thirteen of its name, type 'C', start 0, its length and sectors.
Bytes made_image(const std::string& name, const Bytes& content) {
    std::size_t sectors = (content.size() + SECTOR - 1) / SECTOR;
    Bytes image(HEADER + sectors * SECTOR, 0);
    std::fill(image.begin(), image.begin() + 8, ' ');
    std::size_t placed = 0;
    for (std::size_t i = 0; i < 13 && i < name.size() && placed < 8; ++i) {
        if (static_cast<unsigned char>(name[i]) > ' ') image[placed++] = static_cast<std::uint8_t>(name[i]);
    }
    image[8] = 'C';
    image[11] = static_cast<std::uint8_t>(content.size());
    image[12] = static_cast<std::uint8_t>(content.size() >> 8);
    image[14] = static_cast<std::uint8_t>(sectors);
    std::uint16_t sum = sim::header_checksum(image.data());
    image[15] = static_cast<std::uint8_t>(sum);
    image[16] = static_cast<std::uint8_t>(sum >> 8);
    std::copy(content.begin(), content.end(), image.begin() + HEADER);
    return image;
}

// Whether a PC file goes as the image it is (its header holds, or only its
// checksum is wrong while its name and size say Hobeta).
bool goes_as_image(const std::string& name, const Bytes& content) {
    if (content.size() < HEADER) return false;
    if (header_holds(content.data())) return true;
    std::string ext = extension_of(name);
    std::size_t sectors = content[14];
    return ext.size() == 2 && ext[0] == '$' && sectors >= 1 && content.size() == HEADER + sectors * SECTOR &&
           content[13] == 0;
}

// What tov's transfer buffer holds from its start once a PC file is loaded:
// the image (a made header before a plain file), any bytes of the file
// behind the image, then zeros. Empty when the file cannot be sent.
Bytes pc_buffer(const std::string& name, const Bytes& content) {
    if (content.empty() || content.size() > HEADER + 255 * SECTOR) return {};
    Bytes buffer;
    if (goes_as_image(name, content)) {
        buffer = content;
        std::uint16_t sum = sim::header_checksum(buffer.data());
        buffer[15] = static_cast<std::uint8_t>(sum);
        buffer[16] = static_cast<std::uint8_t>(sum >> 8);
    } else if (content.size() <= 255 * SECTOR) {
        buffer = made_image(name, content);
    } else {
        return {};
    }
    buffer.resize(std::max<std::size_t>(buffer.size(), HEADER + std::size_t{buffer[14]} * SECTOR + SECTOR), 0);
    return buffer;
}

// The image in such a buffer: the header and its sectors.
Bytes image_in(const Bytes& buffer) {
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(HEADER + std::size_t{buffer[14]} * SECTOR));
}

// The data of the final block sent from such a buffer: the image's last 17
// bytes and what follows them, 250 bytes in all, then the last six bytes of
// block S (zeros when there is no block S).
Bytes final_block(const Bytes& buffer) {
    const std::size_t sectors = buffer[14];
    Bytes data(buffer.begin() + static_cast<std::ptrdiff_t>(sectors * SECTOR),
               buffer.begin() + static_cast<std::ptrdiff_t>(sectors * SECTOR + 250));
    for (std::size_t i = 250; i < SECTOR; ++i) data.push_back(sectors >= 1 ? buffer[(sectors - 1) * SECTOR + i] : 0);
    return data;
}

// The image that the Spectrum must receive for a PC file; empty when the file cannot be sent.
Bytes pc_image(const std::string& name, const Bytes& content) {
    Bytes buffer = pc_buffer(name, content);
    return buffer.empty() ? Bytes{} : image_in(buffer);
}

bool mask_matches(const std::string& mask, const std::string& name) {
    if (mask == "*.*") return true;
    if (mask.rfind("*.", 0) == 0) return upper(extension_of(name)) == upper(mask.substr(2)) && name.find('.') != std::string::npos;
    return upper(mask) == upper(name);
}

Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry of the scratch directory, hidden ones too: name -> content.
std::map<std::string, Bytes> read_dir(const fs::path& dir) {
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out[e.path().filename().string()] = e.is_regular_file() ? read_bytes(e.path()) : Bytes{};
    }
    return out;
}

// The catalogue as tov's buffer holds it: " -= C:\ =-", then for each
// normal file its name part and extension in columns and its size, behind a
// made header.
Bytes catalogue_buffer(const fs::path& dir) {
    std::string text = " -= C:\\ =-\r";
    for (const auto& [name, content] : read_dir(dir)) {
        if (name[0] == '.') continue;
        std::size_t dot = name.rfind('.');
        std::string base = dot == std::string::npos ? name : name.substr(0, dot);
        std::string ext = dot == std::string::npos ? "" : name.substr(dot);
        base.resize(std::max<std::size_t>(base.size(), 8), ' ');
        ext.resize(std::max<std::size_t>(ext.size(), 5), ' ');
        text += base + ext + std::to_string(content.size()) + "\r";
    }
    Bytes buffer = made_image("PC-CAT", Bytes(text.begin(), text.end()));
    buffer.resize(buffer.size() + SECTOR, 0);
    return buffer;
}

}  // namespace tov::soak
