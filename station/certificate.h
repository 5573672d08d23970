#pragma once

#include <QString>

namespace kv::station {

// Certificate numbers: the prefix and a sequence of its own, "L2-000123". A number once
// given is never given again: the counter is on the disk, flushed, before the number is
// used, under a lock every process of the PC takes; a crash after that leaves a gap,
// never a repeat.
struct CertificateNumber {
    QString number; // empty on failure
    QString error;
};
CertificateNumber NextCertificateNumber(const QString& counterFolder, const QString& prefix);
// $XDG_DATA_HOME/kv3370/certificates
QString DefaultCertificateFolder();

} // namespace kv::station
