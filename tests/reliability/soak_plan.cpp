// The session and the fault mix that a seed picks.
#include <algorithm>

#include "sim/zx_exchanges.h"
#include "soak.h"
#include "soak_random.h"

namespace tov::soak {

namespace {

// Spectrum names, few enough that the same one comes again (name collisions);
// some hold characters that a DOS name cannot.
constexpr const char* SPECTRUM_NAMES[] = {"GAME", "ELITE", "HELLO", "A", "TEST.1", "MY PROG", "SAVE*", "ZX81"};
constexpr char SPECTRUM_TYPES[] = {'C', 'B', 'D', '#'};

// PC names: plain files, Hobeta images, and twins of what the Spectrum's
// files will be stored as, in other letter cases.
constexpr const char* PLAIN_NAMES[] = {"NOTES.TXT", "DATA.BIN", "README", "A.B", "PIC.SCR", "LIST.TXT"};
constexpr const char* TWIN_NAMES[] = {"GAME____.$C", "game____.$c", "HELLO___.$B", "ELITE___.C", "A_______.$D"};

Bytes random_bytes(Rng& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng.next());
    return b;
}

// Mostly small files, now and then an empty one, a large one or the largest.
std::size_t file_size(Rng& rng) {
    unsigned pick = rng.below(100);
    if (pick < 8) return 0;
    if (pick < 70) return 1 + rng.below(1500);
    if (pick < 95) return 1 + rng.below(9000);
    if (pick < 99) return 20000 + rng.below(20000);
    return 65280;
}

Bytes spectrum_image(Rng& rng) {
    std::string name = SPECTRUM_NAMES[rng.below(std::size(SPECTRUM_NAMES))];
    char type = SPECTRUM_TYPES[rng.below(std::size(SPECTRUM_TYPES))];
    Bytes image = sim::make_image(name, type, random_bytes(rng, file_size(rng)), static_cast<std::uint16_t>(rng.next()));
    if (rng.below(10) == 0) {
        // A header whose length says more than its sectors hold.
        std::uint16_t length = static_cast<std::uint16_t>(image[11] | image[12] << 8);
        length = static_cast<std::uint16_t>(length + 1 + rng.below(600));
        image[11] = static_cast<std::uint8_t>(length);
        image[12] = static_cast<std::uint8_t>(length >> 8);
        std::uint16_t sum = sim::header_checksum(image.data());
        image[15] = static_cast<std::uint8_t>(sum);
        image[16] = static_cast<std::uint8_t>(sum >> 8);
    }
    // Now and then a header whose checksum is wrong: the PC must refuse the file.
    if (rng.below(25) == 0) image[16] ^= 0x40;
    return image;
}

PcFile pc_file(Rng& rng) {
    unsigned pick = rng.below(10);
    if (pick < 5) return PcFile{PLAIN_NAMES[rng.below(std::size(PLAIN_NAMES))], random_bytes(rng, file_size(rng))};
    Bytes image = spectrum_image(rng);
    if (pick == 9 && image[14] >= 1) image[15] ^= 0x5A;  // a real image's wrong checksum
    return PcFile{TWIN_NAMES[rng.below(std::size(TWIN_NAMES))], image};
}

std::string mask(Rng& rng, const Plan& plan) {
    switch (rng.below(6)) {
        case 0:
        case 1: return "*.*";
        case 2: return "*.$C";
        case 3: return "*.TXT";
        case 4:
            if (!plan.pc_files.empty()) return plan.pc_files[rng.below(plan.pc_files.size())].name;
            return "NOTES.TXT";
        default: return "NOFILE.XYZ";
    }
}

unsigned rate(Rng& rng, unsigned chance_in_100, unsigned low, unsigned high) {
    return rng.below(100) < chance_in_100 ? low + rng.below(high - low + 1) : 0;
}
}  // namespace

Plan make_plan(std::uint64_t seed) {
    Rng rng(seed);
    Plan plan;
    plan.seed = seed;
    plan.hobeta = rng.below(4) != 0;
    plan.erase = rng.below(3) == 0;
    plan.step_reads = rng.below(4) == 0 ? 2 + rng.below(3) : 1;

    const unsigned pc_count = rng.below(6);
    for (unsigned i = 0; i < pc_count; ++i) {
        PcFile f = pc_file(rng);
        auto same = [&](const PcFile& g) {
            std::string a = f.name, b = g.name;
            std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::toupper(c); });
            std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::toupper(c); });
            return a == b;
        };
        // Twins that differ only in letter case are one name to tov; keep one.
        if (std::none_of(plan.pc_files.begin(), plan.pc_files.end(), same)) plan.pc_files.push_back(f);
    }
    const unsigned spectrum_count = 1 + rng.below(6);
    for (unsigned i = 0; i < spectrum_count; ++i) plan.spectrum_files.push_back(spectrum_image(rng));

    const unsigned steps = 2 + rng.below(7);
    for (unsigned i = 0; i < steps; ++i) {
        unsigned pick = rng.below(100);
        Step step{Action::version, {}, {}, false};
        if (pick < 12) {
            step.action = Action::version;
        } else if (pick < 20) {
            step.action = Action::status;
        } else if (pick < 55) {
            step.action = Action::send_files;
            const unsigned n = 1 + rng.below(4);
            for (unsigned k = 0; k < n; ++k) step.files.push_back(rng.below(plan.spectrum_files.size()));
        } else if (pick < 75) {
            step.action = Action::fetch;
            step.mask = mask(rng, plan);
        } else if (pick < 83) {
            step.action = Action::catalogue;
        } else if (pick < 91) {
            step.action = Action::set_hobeta;
            step.on = rng.below(2) == 0;
        } else {
            step.action = Action::set_erase;
            step.on = rng.below(2) == 0;
        }
        plan.steps.push_back(step);
    }

    // About one run in six has no fault at all; the others a mix.
    FaultMix& m = plan.faults;
    if (rng.below(6) != 0) {
        m.tx_flip = rate(rng, 45, 5, 60);
        m.rx_flip = rate(rng, 45, 5, 60);
        m.burst = rate(rng, 35, 100, 800);
        m.lost_edge = rate(rng, 35, 5, 40);
        m.stuck = rate(rng, 30, 5, 40);
        m.stall = rate(rng, 25, 3, 20);
        if (rng.below(4) == 0) m.freeze_gap = rng.between(2'000'000, 30'000'000);
        m.cancel = rate(rng, 20, 5, 30);
        m.reset = rate(rng, 15, 5, 30);
        m.noise = rng.below(3) == 0;
        if (rng.below(8) == 0) m.disk_room = static_cast<std::int64_t>(rng.below(30000));
        if (rng.below(10) == 0) m.refuse_create = 1 + rng.below(4);
    }
    return plan;
}

}  // namespace tov::soak
