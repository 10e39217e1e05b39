/* The TLS row of the ingest benchmark: devices over TLS into the counting host against the same
 * devices over plain TCP, in one run. */
#ifndef BENCH_INGEST_TLS_H
#define BENCH_INGEST_TLS_H

#include <cstddef>

/* The sender child: "--tls-sender PORT DEVICES SECONDS FRAME_SIZE plain|CA_FILE". */
int IngestTlsSender(int argc, char** argv);
/* Prints the row; 0 when both runs delivered every device's stream. */
int RunIngestTlsRow(int iDevices, int iSeconds, size_t uFrameSize);

#endif
