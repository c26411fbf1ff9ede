// The plate imager: a background process without a window that outputs
// plate jobs through a personality module (see Imager.h).
#include "Imager.h"

int main(int argc, char** argv) {
    return ImagerMainProgram(argc, argv);
}
