#include "device/files.h"

#include "services/files.h"

FILE* open_read_file(const char* name)
{
    return file_open_read(name);
}

FILE* open_capture_file(const char* name, const char* mode)
{
    return file_open_capture(name, mode[0] == 'a');
}

int normal_file_exists(const char* name)
{
    return file_pattern_exists(name);
}
