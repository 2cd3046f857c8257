// Placeholder.
#include "pixpack.h"
int main() { return 1; }
