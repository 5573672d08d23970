// Arbitrary bytes off the wire into the simulated transducer.

#include <cstdlib>

#include "link/serial_link.h"
#include "sim/sim_options.h"
#include "sim/transducer_model.h"

using namespace kv;
using namespace kv::sim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    TransducerModel model;
    model.setFault(static_cast<Fault>(data[0] % (FaultNames().size() + 1))); // None or one of the faults
    model.rawNoise = data[1] % 4;
    Wire wire{{9600, Parity::None, 1}, (data[1] & 0x80) != 0};
    // Feed in pieces, as reads off a line come.
    size_t at = 2;
    while (at < size) {
        const size_t piece = 1 + data[at] % 16;
        const size_t n = std::min(piece, size - at);
        for (const Reply& r : model.feed(wire, data + at, n)) {
            if (r.bytes.empty() || r.splitAt > r.bytes.size())
                std::abort();
        }
        // Now and then the line goes quiet between pieces.
        if (data[at] & 0x40) {
            const auto dropped = model.lineQuiet();
            if ((dropped && dropped->bytes.empty()) || model.partialFrame())
                std::abort();
        }
        at += n;
    }
    return 0;
}
