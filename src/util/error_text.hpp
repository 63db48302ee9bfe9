// The cause of a failed system call, in the Spanish of the till's other
// messages: the C library's own texts follow the process's locale, which on
// a till is seldom Spanish, and a message half in English tells the shop
// owner less than a short cause in their language.
//
// Pure; any thread.
#pragma once

#include <string>

namespace belmo::util {

// "no queda espacio en el disco" for ENOSPC, "permiso denegado" for EACCES,
// and so on for the errors a file or a folder gives; the C library's text,
// with its number, for one not named here.
std::string errno_text(int error);

}  // namespace belmo::util
