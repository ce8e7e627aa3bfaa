// The error family thrown by file, network and model operations. what() is the description a
// person reads; callers show it as it stands.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvel {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file could not be read, written, moved or created. `code()` keeps the system's reason so a
// caller can tell "missing" from "unreadable"; `path()` names the file concerned.
class FileError : public Error {
public:
    FileError(std::string description, std::filesystem::path path, std::error_code code = {})
        : Error(std::move(description)), path_(std::move(path)), code_(code) {}
    const std::filesystem::path& path() const { return path_; }
    std::error_code code() const { return code_; }
    bool isNotFound() const { return code_ == std::errc::no_such_file_or_directory; }
    // Something other than a regular file is at the path (a FIFO, a device, a socket, a folder,
    // or a link where none is taken): it was refused without being read.
    bool isRefused() const {
        return code_ == std::errc::is_a_directory || code_ == std::errc::invalid_argument ||
               code_ == std::errc::too_many_symbolic_link_levels;
    }
    // A symbolic link at the path leads back to itself, or through too many links.
    bool isLinkLoop() const { return code_ == std::errc::too_many_symbolic_link_levels; }
    // The file is larger than the reader accepts; it was refused without being read.
    bool isTooLarge() const { return code_ == std::errc::file_too_large; }
    // The user may not open the file: what it holds is whole, only closed to this user.
    bool isNoAccess() const {
        return code_ == std::errc::permission_denied || code_ == std::errc::operation_not_permitted;
    }

private:
    std::filesystem::path path_;
    std::error_code code_;
};

// A file was read but its contents are not what the program expects (bad JSON, wrong shape).
class FileFormatError : public FileError {
public:
    using FileError::FileError;
};

} // namespace corvel
