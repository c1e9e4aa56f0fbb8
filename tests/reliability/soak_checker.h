// The soak's checks: the model of the files that must be on disk, kept by
// the peer and by the watch on the file services as the run goes, and the
// final comparison with the disk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/session.h"
#include "sim/cable.h"
#include "sim/doubles/faulty_files.h"
#include "soak.h"
#include "soak_oracle.h"

namespace tov::soak {

// What the peer, the watch on the file services and the final checks share.
// The peer script and tov run in strict turns, so one of them at a time.
struct Shared {
    const Plan& plan;
    const RunOptions& options;
    fs::path dir;
    sim::Cable* cable = nullptr;
    // tov's session: its settings and its last frame.
    const Session* session = nullptr;
    const sim::FaultyFiles* faulty = nullptr;
    Figures fig;
    std::vector<std::string> failures;
    std::string log;

    // The files that must be on disk, by their names there.
    std::map<std::string, Bytes> model;
    // What a received file may hold: the stored forms of every image that
    // reached the PC up to its EOT, and of images damaged by a burst the CRC
    // cannot see.
    std::vector<Bytes> legit, escaped;
    // Images that the peer has received whole and acknowledged, in all and
    // in the batch under way; and the one whose ACK is on its way.
    std::vector<Bytes> delivered, batch_delivered;
    Bytes acking;
    // The file tov created last, and how many it has created.
    std::string last_created;
    std::uint64_t created = 0, created_at_confirm = 0;

    Shared(const Plan& p, const RunOptions& o) : plan(p), options(o) {}

    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void fail(const std::string& what);

    std::string model_key(const std::string& name) const;
    static bool among(const std::vector<Bytes>& list, const Bytes& b);
    void add_forms(std::vector<Bytes>& list, const Bytes& image);

    // Takes the files that tov stored without the peer being told (its ACKs
    // were lost) into the model: they are complete copies of what was sent.
    void sync();

    // The peer has had three ACKs for its EOT: the file must be on disk, whole.
    void confirm(const Bytes& image);

    // The peer has received a whole file: it must be a PC file's image, and
    // what its final block carries beyond the image must be that file's own
    // bytes or zeros, never anything left by an earlier file.
    void check_delivery(const Bytes& image, const Bytes& last_block);

    // tov deletes a file (ERASE, or clearing away a file it could not finish).
    void deleting(const std::string& path);
    void deleted(const std::string& path);

    // Whether the removal of the hidden file `name` was made to fail.
    bool temp_removal_failed(const std::string& name) const;

    // After the run: every file of the model as it must be, and nothing else.
    void final_check();
};

}  // namespace tov::soak
