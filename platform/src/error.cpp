/*
 * Keeps a numeric last-error code for each thread, translates errno values into such codes, and
 * supplies message texts for them. Code that has just seen a system call fail calls
 * set_last_error_from_errno, which maps errno and stores the result; its caller can then fetch the
 * code with last_error and pass it to error_message. The mapping is many to one, so the original
 * errno can't be recovered from a stored code. The message table is constant and the stored code
 * belongs to its thread, so none of this needs a lock.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace plat {
namespace {
// Every thread starts at 0 and sees only its own value, so an error stored on a worker thread has
// to be handed over explicitly if another thread is to report it.
thread_local uint32_t t_last_error = 0;

// The text points at a string literal, so rows own nothing. Texts are stored without a line
// ending, which error_message appends.
struct MessageRow {
    uint32_t code;
    const char* text;
};

// The system message texts for the numbers this system can meet.
constexpr MessageRow kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {23, "Data error (cyclic redundancy check)."},
    {25, "The drive cannot locate a specific area or track on the disk."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the "
         "file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {51, "The remote computer is not available."},
    {80, "The file exists."},
    {82, "The directory or file cannot be created."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {128, "There are no child processes to wait for."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {151, "The number of specified semaphore events for DosMuxSemWait is not correct."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {230, "The pipe state is invalid."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {317,
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {487, "Attempt to access invalid address."},
    {534, "Arithmetic result exceeded 32 bits."},
    {535, "There is a process on other end of the pipe."},
    {536, "Waiting for a process to open the other end of the pipe."},
    {735, "The wait was abandoned."},
    {994, "Access to the extended attribute was denied."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application "
          "request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1003, "Cannot complete this function."},
    {1004, "Invalid flags."},
    {1009, "The configuration registry database is corrupt."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1067, "The process terminated unexpectedly."},
    {1127, "While accessing the hard disk, a disk operation failed even after retries."},
    {1167, "The device is not connected."},
    {1168, "Element not found."},
    {1223, "The operation was canceled by the user."},
    {1225, "The remote computer refused the network connection."},
    {1236, "The network connection was aborted by the local system."},
    {1300, "Not all privileges or groups referenced are assigned to the caller."},
    {1314, "A required privilege is not held by the client."},
    {1400, "Invalid window handle."},
    {1460, "This operation returned because the timeout period expired."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer "
            "argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in "
            "progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer or "
            "some other network limit, or the buffer used to receive a datagram into was smaller "
            "than the datagram itself."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally "
            "permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient "
            "buffer space or because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057, "A request to send or receive data was disallowed because the socket is not connected "
            "and (when sending on a datagram socket using a sendto call) no address was supplied."},
    {10058, "A request to send or receive data was disallowed because the socket had already been "
            "shut down in that direction with a previous shutdown call."},
    {10060, "A connection attempt failed because the connected party did not properly respond "
            "after a period of time, or established connection failed because connected host has "
            "failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {11001, "No such host is known."},
};
} // namespace

// Reading doesn't clear the value, so a code from an earlier failure stays until something
// overwrites it. It is meaningful only right after a call that reports failure and is known to set
// it.
uint32_t last_error() noexcept {
    return t_last_error;
}
// Stores the code as given, with no check that the message table has a text for it.
void set_last_error(uint32_t code) noexcept {
    t_last_error = code;
}

// A pure translation that leaves the stored code alone. Cases sharing a return value become
// indistinguishable to the caller, so code that must tell them apart has to look at errno itself.
uint32_t from_errno(int err) noexcept {
    switch (err) {
    case 0:
        return kErrSuccess;
    case ENOENT:
        return kErrFileNotFound;
    // Here part of the path exists but is not a folder, so the path is blamed. A missing folder
    // along the way gives ENOENT and is reported as a missing file.
    case ENOTDIR:
        return kErrPathNotFound;
    case EACCES:
    case EPERM:
    // A read-only file system is reported like missing permission, although the message table has
    // a separate text for write-protected media.
    case EROFS:
        return kErrAccessDenied;
    case EBADF:
        return kErrInvalidHandle;
    case ENOMEM:
        return kErrNotEnoughMemory;
    case EEXIST:
        return kErrAlreadyExists;
    case EINVAL:
        return kErrInvalidParameter;
    case EPIPE:
        return kErrBrokenPipe;
    case ENOSPC:
        return kErrDiskFull;
    case ENAMETOOLONG:
        return kErrFilenameExcedRange;
    case ENOTEMPTY:
        return kErrDirNotEmpty;
    case EBUSY:
        return kErrBusy;
    case ETIMEDOUT:
        return kErrTimeout;
    // On Linux EWOULDBLOCK has the same value, so this case covers non-blocking sockets too; a
    // second label for it would not compile.
    case EAGAIN:
        return kErrNoData;
    // The limit of the process and that of the whole system give the same code.
    case EMFILE:
    case ENFILE:
        return kErrTooManyOpenFiles;
    // Typically comes from opening a folder for writing; the caller sees a refusal, not a hint
    // that the name is a folder.
    case EISDIR:
        return kErrAccessDenied;
    case EIO:
        return kErrGenFailure;
    case ENOSYS:
        return kErrCallNotImplemented;
    // On Linux EOPNOTSUPP has the same value, so unsupported socket operations land here as well.
    case ENOTSUP:
        return kErrNotSupported;
    case ECANCELED:
        return kErrOperationAborted;
    case ECONNREFUSED:
        return kErrConnectionRefused;
    // A reset by the peer and a local abort are merged; either way the connection is gone.
    case ECONNRESET:
    case ECONNABORTED:
        return kErrConnectionAborted;
    case ENOTCONN:
        return kErrPipeNotConnected;
    case ENETUNREACH:
    case EHOSTUNREACH:
        return kErrNetworkUnreachable;
    case ENODEV:
    case ENXIO:
        return kErrDeviceNotConnected;
    case ESPIPE:
        return kErrSeek;
    // The file has reached its size limit. It shares the code for a full disk, so that code
    // doesn't prove the disk has no space left.
    case EFBIG:
        return kErrDiskFull;
    case ECHILD:
        return kErrWaitNoChildren;
    // A rename or hard link across file systems. It looks the same as ENOTSUP, so a caller that
    // wants to fall back to copying can't rely on this code alone.
    case EXDEV:
        return kErrNotSupported;
    case EFAULT:
        return kErrNoaccess;
    // Both mean that a result doesn't fit, either the range of a function or the type meant to
    // hold it.
    case ERANGE:
    case EOVERFLOW:
        return kErrArithmeticOverflow;
    // Unlisted values share their code with EIO, so a general failure doesn't necessarily point to
    // the device. A new errno value needs its own case above to be told apart.
    default:
        return kErrGenFailure;
    }
}

// Takes the error as an argument for calls that return it instead of setting errno, as the pthread
// functions do. The stored code is also returned, so a caller can record and pass it on in one
// step. An err of 0 stores success and so wipes an earlier error.
uint32_t set_last_error_from_errno(int err) noexcept {
    t_last_error = from_errno(err);
    return t_last_error;
}

uint32_t set_last_error_from_errno() noexcept {
    // errno is read here, so this must directly follow the failed call; any library call in
    // between, even a successful one, may change it.
    return set_last_error_from_errno(errno);
}

bool error_message(uint32_t code, std::string& text) {
    // A linear search that doesn't depend on the order of the rows. If a code were entered twice,
    // the first row would win.
    for (const auto& row : kMessages) {
        if (row.code == code) {
            // Replaces the previous contents of text. Code 5 yields "Access is denied." plus
            // carriage return and line feed, 19 characters in all. Placeholders such as %1 in the
            // text for 317 are passed through unfilled.
            text = row.text;
            text += "\r\n";
            return true;
        }
    }
    // An unknown code leaves text as it was but overwrites the thread's last error, so a caller
    // that still needs the old one must save it first. A successful lookup doesn't touch it.
    t_last_error = kErrMrMidNotFound;
    return false;
}

} // namespace plat
