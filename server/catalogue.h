// The D command: the listing of the current directory, sent as the file PC-CAT.
#pragma once

namespace tov {

void send_catalogue();

}  // namespace tov
