// Windows build: the kernel streaming definitions from the platform's headers.
#pragma once

#include "platform/kernel.h"

extern "C" {
// ksmedia.h names TCHAR, which the kernel headers leave to the runtime.
#include <tchar.h>
#include <ks.h>
#include <ksmedia.h>
}

// MinGW's ksmedia.h lacks the kernel name of the RGB24 video subtype.
#define STATIC_KSDATAFORMAT_SUBTYPE_RGB24 0xE436EB7D, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70
DEFINE_GUIDSTRUCT("E436EB7D-524F-11CE-9F53-0020AF0BA770", KSDATAFORMAT_SUBTYPE_RGB24);
#define KSDATAFORMAT_SUBTYPE_RGB24 DEFINE_GUIDNAMED(KSDATAFORMAT_SUBTYPE_RGB24)

// The headers only declare the published GUIDs. The ones the driver uses are
// defined here from the headers' own values (one copy kept per name by the
// linker), so the constant tables built from them need no code at load time.
#define SEAM_DEFINE_GUID(name) extern "C" const GUID __attribute__((selectany)) name = {STATIC_##name}
SEAM_DEFINE_GUID(KSDATAFORMAT_TYPE_VIDEO);
SEAM_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_RGB24);
SEAM_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_VIDEOINFO);
SEAM_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_ANALOGVIDEO);
SEAM_DEFINE_GUID(PINNAME_VIDEO_CAPTURE);
SEAM_DEFINE_GUID(KSMEDIUMSETID_Standard);
SEAM_DEFINE_GUID(KSCATEGORY_VIDEO);
SEAM_DEFINE_GUID(KSCATEGORY_CAPTURE);
SEAM_DEFINE_GUID(KSPROPSETID_Connection);
SEAM_DEFINE_GUID(PROPSETID_VIDCAP_DROPPEDFRAMES);
SEAM_DEFINE_GUID(PROPSETID_VIDCAP_VIDEOCONTROL);
#undef SEAM_DEFINE_GUID
