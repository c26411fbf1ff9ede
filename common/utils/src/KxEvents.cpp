#include "KxEvents.h"

const KxRuntimeClass KxObjectC::classKxObjectC = {"CObject", nullptr};
const KxRuntimeClass KxObjectEventC::classKxObjectEventC = {"KxObjectEventC", &KxObjectC::classKxObjectC};
