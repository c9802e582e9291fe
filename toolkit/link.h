#pragma once
// The link: port access, the frames, the frame reader and the frame writer, in one include for
// code that uses all of them. The reader and writer build frames on the port's two one-byte
// routines.

#include "toolkit/frame_reader.h"
#include "toolkit/frame_writer.h"
#include "toolkit/frames.h"
#include "toolkit/port.h"
