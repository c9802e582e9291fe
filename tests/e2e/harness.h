#pragma once
// End-to-end test support in one include: the real tools against the simulated handheld over
// pseudo-terminals. Each concern has a header of its own:
//   processes.h   scratch directories, files, the sim and the tools as processes, waits
//   launch.h      the tools run as themselves or through Wine (the OMBRIX_* variables)
//   wire.h        frames built and split by the tests, the data area of backup and restore
//   texts.h       what the tools print: banner, usage, progress meter, block lines, messages
//   played_run.h  the test as the handheld, step by step through the sim's relay

#include "launch.h"
#include "played_run.h"
#include "processes.h"
#include "texts.h"
#include "wire.h"
