// Opens a file itself instead of going through the file floor.
#include <fcntl.h>

int open_it(const char* path) { return ::open(path, O_RDONLY); }
