/*
 * Keeps a map from file name to the content that must be on disk, updates it while a session runs
 * and compares it with the directory at the end. Stored files enter the map when their
 * acknowledgement is confirmed, or when a sync finds them on disk holding a known form. For a
 * deletion, the check must come before the removal from the map, because it needs the entry's
 * content. Broken rules raise a counter and add a failure line; the run goes on.
 */
#include "soak_checker.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "host/drives/staged_files.h"
#include "images/settings.h"
#include "link/frame.h"

namespace tov::soak {

// The stamp in front is the cable's count of port operations, 0 while no cable is set. Text beyond
// 511 characters is cut off.
void Shared::note(const char* format, ...) {
    if (!options.log) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log += "[" + std::to_string(cable != nullptr ? cable->port_ops() : 0) + "] " + line + "\n";
}

void Shared::fail(const std::string& what) {
    failures.push_back(what);
    note("FAILED: %s", what.c_str());
}

// Names are compared without regard to case, but the key comes back in its own spelling, so that
// callers can index the map with it. No match gives "".
std::string Shared::model_key(const std::string& name) const {
    for (const auto& [key, content] : model) {
        if (upper(key) == upper(name)) return key;
    }
    return "";
}

bool Shared::among(const std::vector<Bytes>& list, const Bytes& b) {
    return std::find(list.begin(), list.end(), b) != list.end();
}

// Both forms go in, so a file matches whichever way HOBETA stood when it was stored.
void Shared::add_forms(std::vector<Bytes>& list, const Bytes& image) {
    for (bool hobeta : {true, false}) {
        Bytes form = stored_form(image, hobeta);
        if (!among(list, form)) list.push_back(form);
    }
}

void Shared::sync() {
    for (const auto& [name, content] : read_dir(dir)) {
        // A name already in the model is not looked at again: changed content must not replace the
        // expected one, and final_check reports it.
        if (model.count(name) != 0 || host::is_temp_name(name)) continue;
        if (among(legit, content)) {
            model[name] = content;
        } else if (among(escaped, content)) {
            model[name] = content;
            ++fig.escaped_files;
        }
    }
}

void Shared::confirm(const Bytes& image) {
    const bool hobeta = session->settings.hobeta;
    const Bytes expected = stored_form(image, hobeta);
    const std::string base = stored_name(image, hobeta);
    // An unchanged count means no file was created since the last confirmation, so an older file
    // cannot vouch for this one: with both at 3, the ACKs are false. The name is empty when the
    // last created file has been deleted since.
    if (created == created_at_confirm || last_created.empty()) {
        ++fig.false_acks;
        fail("three ACKs for " + base + " but tov created no file for it");
        return;
    }
    created_at_confirm = created;
    std::string on_disk;
    // The directory's own spelling is needed as the key, since final_check looks names up exactly.
    for (const auto& e : fs::directory_iterator(dir)) {
        if (upper(e.path().filename().string()) == upper(last_created)) on_disk = e.path().filename().string();
    }
    Bytes content = on_disk.empty() ? Bytes{} : read_bytes(dir / on_disk);
    if (on_disk.empty() || (content != expected && !among(escaped, content))) {
        ++fig.false_acks;
        fail("three ACKs for " + base + " but " + (on_disk.empty() ? last_created + " is not on disk" :
             on_disk + " holds " + std::to_string(content.size()) + " bytes that are not the file (" +
             std::to_string(expected.size()) + " expected)"));
        return;
    }
    if (content != expected) ++fig.escaped_files;
    if (!name_fits(on_disk, base)) {
        ++fig.corrupted;
        fail("the file " + base + " was stored as " + on_disk);
    }
    // A file under a wrong name enters too, so that final_check does not report it a second time.
    model[on_disk] = content;
    ++fig.files_received;
    note("stored and acknowledged: %s", on_disk.c_str());
}

void Shared::check_delivery(const Bytes& image, const Bytes& last_block) {
    sync();
    // A batch may answer an earlier request, whose answer came late: a
    // catalogue where files were asked for, or the other way round.
    std::vector<Bytes> candidates{catalogue_buffer(dir)};
    for (const auto& [name, content] : model) candidates.push_back(pc_buffer(name, content));
    bool found = false, tail = false;
    for (const Bytes& buffer : candidates) {
        // The empty test must come first, as image_in reads the sector count at byte 14.
        if (buffer.empty() || image_in(buffer) != image) continue;
        found = true;
        // Several files can share one image and differ behind it, so one matching tail is enough.
        // With 2 sectors the image has 529 bytes; the final block starts at 512 and takes 17 of
        // them, then 233 bytes from behind.
        tail = tail || final_block(buffer) == last_block;
    }
    if (!found) {
        ++fig.corrupted;
        fail("the peer received a file of " + std::to_string(image.size()) + " bytes that is not what the PC holds");
    } else if (!tail) {
        ++fig.corrupted;
        fail("the final block of a file of " + std::to_string(image.size()) +
             " bytes carries bytes that are neither the file's nor zeros");
    }
}

void Shared::deleting(const std::string& path) {
    std::size_t cut = path.find_last_of("\\/:");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    std::string key = model_key(name);
    if (key.empty()) return;  // a file tov made itself and has not finished: it clears it away
    const Bytes image = pc_image(name, model[key]);
    // Only this batch's deliveries count, not earlier ones. An ACK still under way counts once the
    // cable has sent it whole.
    const bool acknowledged = among(batch_delivered, image) || (acking == image && cable->sent_whole_now());
    if (!acknowledged) {
        ++fig.lost;
        std::string sent;
        const auto& frames = cable->sent();
        // The size is tested before subtracting because it is unsigned: 10 frames start at 6, 3
        // frames at 0.
        for (std::size_t i = frames.size() > 4 ? frames.size() - 4 : 0; i < frames.size(); ++i) {
            sent += " [" + sim::hex(frames[i].wire) + " taken " + std::to_string(frames[i].bits_taken) + "]";
        }
        note("tov's last frame: %s; the peer's last frames:%s",
             sim::hex(Bytes(session->rx.payload.begin(), session->rx.payload.begin() + std::min<int>(session->rx.length, 8))).c_str(),
             sent.c_str());
        fail("tov deleted " + key + " before the peer had acknowledged it whole");
    }
}

void Shared::deleted(const std::string& path) {
    std::size_t cut = path.find_last_of("\\/:");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    std::string key = model_key(name);
    if (!key.empty()) model.erase(key);
    // Forgetting the name makes a later confirm fail for a file that was cleared away.
    if (upper(name) == upper(last_created)) last_created.clear();
}

bool Shared::temp_removal_failed(const std::string& name) const {
    for (const sim::FileCallRecord& r : faulty->record()) {
        if (r.call == sim::FileCall::remove_temp && r.failed && fs::path(r.name).filename() == name) return true;
    }
    return false;
}

void Shared::final_check() {
    sync();
    std::map<std::string, Bytes> disk = read_dir(dir);
    for (const auto& [name, content] : model) {
        auto it = disk.find(name);
        if (it == disk.end()) {
            ++fig.lost;
            fail("the file " + name + " is gone");
        } else if (it->second != content) {
            ++fig.corrupted;
            fail("the file " + name + " changed: " + std::to_string(it->second.size()) + " bytes, " +
                 std::to_string(content.size()) + " expected");
        }
    }
    for (const auto& [name, content] : disk) {
        if (model.count(name) != 0) continue;
        // Both conditions are needed: a hidden file with no failed removal on record counts as
        // corrupted below.
        if (host::is_temp_name(name) && temp_removal_failed(name)) {
            // tov tried to clear away what it could not finish, and the
            // file services refused that too: it stays hidden, and a
            // later run removes it.
            ++fig.hidden_leftovers;
            note("left hidden because its removal failed: %s", name.c_str());
            continue;
        }
        ++fig.corrupted;
        fail("the file " + name + " (" + std::to_string(content.size()) +
             " bytes) is no complete copy of anything sent");
    }
}

}  // namespace tov::soak
