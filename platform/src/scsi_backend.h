#pragma once
// What the SCSI port's back ends share inside the platform library.
#include <memory>
#include <string>

#include "platform/scsi.h"

namespace plat::scsi_detail {

void scsi_log(const std::string& line);

// Finishes a pass-through: fills the completion record and sets its event;
// sets the last error when `error` is not 0. Returns error == 0.
bool finish(Completion* completion, uint32_t error, uint32_t bytes);

// Checks what every back end refuses: CDB length, direction against data,
// target. 0 or kErrInvalidParameter.
uint32_t check_command(const ScsiCommand& command);

// The sg back end for `port` when the setting names devices for it; null
// with last error 2 when it names none, or the open's error.
std::unique_ptr<ScsiPort> open_sg_port(unsigned port);
// Whether $PLATE_SCSI_SG names a device for the port.
bool sg_names_port(unsigned port);

// Makes a port object of a back end (the constructor is protected).
template <class T> struct PortMaker : T { using T::T; };

} // namespace plat::scsi_detail
