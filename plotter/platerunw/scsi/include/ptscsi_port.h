#pragma once
// Where ptScsiOpen gets its port from. By default plat::ScsiPort::open;
// tests and fuzz targets put a port of their own in its place.
#include <functional>
#include <memory>

#include "platform/scsi.h"

using PtPortFactory = std::function<std::unique_ptr<plat::ScsiPort>(unsigned port)>;

// Installs the factory (empty: the platform's ports); returns the previous.
PtPortFactory ptScsiSetPortFactory(PtPortFactory factory);
