/*
 * Translates an errno value through one switch into a lower-case Spanish phrase without a final
 * stop, ready to be set inside a longer message.
 */
#include "util/error_text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace belmo::util {

// Works on the number passed in and never reads errno, so the caller must save errno before
// another call can overwrite it.
std::string errno_text(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return "permiso denegado";
    case ENOENT: return "no existe";
    case ENOTDIR: return "una parte de la ruta no es una carpeta";
    case EISDIR: return "es una carpeta";
    case EEXIST: return "ya existe";
    case ENOSPC: return "no queda espacio en el disco";
    case EDQUOT: return "se agotó la cuota de disco del usuario";
    case EFBIG: return "el archivo pasa del tamaño permitido";
    case EROFS: return "el sistema de archivos es de solo lectura";
    case EIO: return "error de lectura o escritura en el disco";
    case ENAMETOOLONG: return "la ruta es demasiado larga";
    case ELOOP: return "demasiados enlaces simbólicos en la ruta";
    // The process's own limit and the whole system's share one text.
    case EMFILE:
    case ENFILE: return "hay demasiados archivos abiertos";
    case ENOMEM: return "no hay memoria suficiente";
    case ENOEXEC: return "no es un programa que este equipo pueda ejecutar";
    case ETXTBSY: return "el archivo está en uso";
    case EXDEV: return "está en otro sistema de archivos";
    case ENOTEMPTY: return "la carpeta no está vacía";
    case EBUSY: return "está en uso";
    // The number identifies the error whatever language strerror answers in.
    default: return fmt::format("error del sistema {} ({})", error, std::strerror(error));
  }
}

}  // namespace belmo::util
