#pragma once
// The imager client's way onto the process-wide error stack, kept in a unit
// of its own: the error objects' header and the application utilities'
// header cannot share a translation unit while both define a KxObjectC.
#include <string>

#include "KxErrors.h"

void KxImagerPushError(const char* where, KxErrors::KxErrorT code, const std::string& reason);
