#pragma once
// The module-path operations (the running program's folder and file name,
// splitting and joining paths, a free variant of a file name, creating a
// folder) are static members of CKxAppUtils, declared with the rest of the
// application utilities in KxAppUtils.h.
#include "KxAppUtils.h"
