// Anchors the error family's vtables in this library.
#include "ModelErrors/Errors.hpp"
