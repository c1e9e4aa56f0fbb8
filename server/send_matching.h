// The O command: sending every suitable PC file that matches a DOS mask.
#pragma once

#include "images/session.h"

namespace tov {

// Call with: the mask, which may begin with a drive and directory.
// Lists the matching normal files of 1 to 65,297 bytes that can be sent as
// images (at most 128), sorts them by their bytes, announces their number
// and sends them as one batch; with erase on each file is deleted once the
// peer has acknowledged it. Every failure is reported before it returns.
void send_matching(ImagesSession& s, const char* mask);

}  // namespace tov
