/* The listen-server table written to the log file, for a look at what a process is serving. */
#ifndef PUB_SERVER_PRINT_H
#define PUB_SERVER_PRINT_H

#include "BaseServerManager.h"

/* Nothing unless bPrint: then the manager's count and one raw log line per listen server (its handle,
 * kind, address and start time). */
void PUB_PrintServerManager(NETTirel::CBaseServerManager* pManager, BOOL bPrint);

#endif
