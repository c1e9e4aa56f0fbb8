// A drive that the peer may read but not change (--drive=X=PATH:ro): it
// wraps another drive and refuses every store and every delete, so that
// nothing on disk changes; the core reports the refusal as any failed create
// or delete. Each refusal is one line on stderr that names the policy.
// Reading, listing and entering directories go to the wrapped drive.
#pragma once

#include <memory>
#include <string>

#include "host/drives/drive.h"

namespace tov::host {

class ReadOnlyDrive : public Drive {
public:
    // `mapping` names the drive in the refusals, as "--drive=D=/srv/zx:ro".
    ReadOnlyDrive(std::unique_ptr<Drive> inner, char letter, std::string mapping);

    bool enter(Folder& folder, const std::string& name) override { return inner_->enter(folder, name); }
    std::string linux_dir(const Folder& folder) const override { return inner_->linux_dir(folder); }
    bool holds(const std::string& path, Folder& folder, std::size_t& root_length) const override {
        return inner_->holds(path, folder, root_length);
    }
    std::unique_ptr<DriveFile> open_read(const Folder& folder, const std::string& name) override;
    // Refused: null, with no reason for the file services to add.
    std::unique_ptr<DriveFile> create(const Folder& folder, const std::string& name) override;
    // Refused: -1.
    int remove(const Folder& folder, const std::string& name) override;
    bool exists(const Folder& folder, const std::string& name) override { return inner_->exists(folder, name); }
    std::vector<FoundFile> list(const Folder& folder, const char* pattern) override { return inner_->list(folder, pattern); }
    bool keeps_whole_images() const override { return inner_->keeps_whole_images(); }
    // Refused: -1.
    int store_whole(const Folder& folder, const std::uint8_t* image, std::uint32_t size, char* name) override;
    int error() const override { return error_ != 0 ? error_ : inner_error_; }

private:
    int refuse(const char* what, const std::string& name);

    std::unique_ptr<Drive> inner_;
    char letter_;
    std::string mapping_;
    int inner_error_ = 0;
};

}  // namespace tov::host
