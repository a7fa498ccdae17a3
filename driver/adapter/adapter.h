// Entry point and adapter routines registered with the stream class.
#pragma once

#include "driver/adapter/camera_state.h"

VOID STREAMAPI AdapterReceivePacket(PHW_STREAM_REQUEST_BLOCK srb);
VOID STREAMAPI AdapterCancelPacket(PHW_STREAM_REQUEST_BLOCK srb);
VOID STREAMAPI AdapterTimeoutPacket(PHW_STREAM_REQUEST_BLOCK srb);

// Completes a capture request without data: DataUsed 0 and the given status.
VOID CompleteStreamRequest(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status);
