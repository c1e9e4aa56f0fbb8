// The D command: the listing of the current directory, sent as the file PC-CAT.
#pragma once

#include "images/session.h"

namespace tov {

void send_catalogue(ImagesSession& s);

}  // namespace tov
