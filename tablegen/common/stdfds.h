// Standard descriptors at start: a program started with descriptor 0, 1 or 2 closed would hand
// that number to the first file it opens, and its messages would then land inside that file.
#pragma once

namespace tablegen {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. False when one stays closed.
bool ensure_standard_descriptors();

}  // namespace tablegen
