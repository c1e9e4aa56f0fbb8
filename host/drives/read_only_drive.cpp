#include "host/drives/read_only_drive.h"

#include <utility>

#include "host/base/end.h"
#include "host/pure/cp866_string.h"

namespace tov::host {

ReadOnlyDrive::ReadOnlyDrive(std::unique_ptr<Drive> inner, char letter, std::string mapping)
    : inner_(std::move(inner)), letter_(letter), mapping_(std::move(mapping)) {}

std::unique_ptr<DriveFile> ReadOnlyDrive::open_read(const Folder& folder, const std::string& name) {
    clear_error();
    std::unique_ptr<DriveFile> file = inner_->open_read(folder, name);
    inner_error_ = file ? 0 : inner_->error();
    return file;
}

int ReadOnlyDrive::refuse(const char* what, const std::string& name) {
    // The reason is said here, once; the file services add none (error 0).
    clear_error();
    inner_error_ = 0;
    write_stderr(std::string("tov: ") + letter_ + ": is read-only (" + mapping_ + "): " + to_utf8(name) + " not " + what +
                 "\n");
    return -1;
}

std::unique_ptr<DriveFile> ReadOnlyDrive::create(const Folder&, const std::string& name) {
    refuse("stored", name);
    return nullptr;
}

int ReadOnlyDrive::remove(const Folder&, const std::string& name) { return refuse("deleted", name); }

int ReadOnlyDrive::store_whole(const Folder&, const std::uint8_t*, std::uint32_t, char*) {
    // The name an image would have given the file is known only once it is stored.
    return refuse("stored", "the received file");
}

}  // namespace tov::host
