// The capture pin's side of the stream class interface.
#pragma once

#include "driver/adapter/camera_state.h"

VOID OpenStream(PHW_STREAM_REQUEST_BLOCK srb);
VOID STREAMAPI ReceiveDataPacket(PHW_STREAM_REQUEST_BLOCK srb);
VOID STREAMAPI ReceiveControlPacket(PHW_STREAM_REQUEST_BLOCK srb);
// Stops the open stream (ctx, its context) and returns every request the
// driver still holds.
VOID ShutdownStream(CameraExtension* ext, StreamContext* ctx);
