// Writes the program's icon, the lit lamp of the connection button, as a PNG file.

#include <cstdio>

#include "console/lamps.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: kv3370-icon FILE.png\n", stderr);
        return 2;
    }
    return kv::LitLampIcon().save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
