// INTERIM: stand-ins for the device property handlers until the camera
// settings and video control property sets are implemented in
// driver/controls/. Every device property request is refused meanwhile.
// Delete this file when the real handlers land.
#include "driver/controls/controls.h"

VOID GetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb)
{
    srb->Status = STATUS_NOT_IMPLEMENTED;
}

VOID SetDeviceProperty(PHW_STREAM_REQUEST_BLOCK srb)
{
    srb->Status = STATUS_NOT_IMPLEMENTED;
}
