/*
 * Defines two run-time class records, the second pointing to the first.
 */
#include "KxEvents.h"

const KxRuntimeClass KxRuntimeObjectC::classKxRuntimeObjectC = {"CObject", nullptr};
const KxRuntimeClass KxObjectEventC::classKxObjectEventC = {
    "KxObjectEventC", &KxRuntimeObjectC::classKxRuntimeObjectC};
