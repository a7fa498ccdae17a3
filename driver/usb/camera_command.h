// The two blocks exchanged with the camera, sent and read exactly as they lie
// in memory (little-endian, no padding).
#pragma once

#include "platform/kernel.h"

#pragma pack(push, 1)
struct CameraCommand {
    USHORT HeaderWord;   // 0: always 44
    UCHAR Opcode;        // 2: 14 settings, 3 read 16 bytes, 4 store 16 bytes, 5 read one word
    UCHAR Fixed3;        // 3
    ULONG Fixed4;        // 4: always 1
    ULONG Fixed8;        // 8
    ULONG Fixed12;       // 12
    ULONG Height;        // 16: frame lines; bytes 16..31 carry the opcode 4 payload
    ULONG Width;         // 20
    ULONG OffsetX;       // 24: sensor window origin
    ULONG OffsetY;       // 28
    ULONG Exposal;       // 32
    UCHAR Gain[3];       // 36..38: all three carry the same gain
    UCHAR Control;       // 39: bit 0 doubles the sensor window of small frames
    UCHAR RunState;      // 40: 14 streaming, 254 stopped
    UCHAR CameraParam1;  // 41
    UCHAR CameraParam2;  // 42
    UCHAR Fixed43;       // 43
    ULONG CameraParam3;  // 44
};
#pragma pack(pop)
static_assert(sizeof(CameraCommand) == 48);

struct CameraStatus {
    UCHAR Bytes[64];  // 4..19: answer to opcode 3; 4..7: answer to opcode 5
};
static_assert(sizeof(CameraStatus) == 64);

constexpr UCHAR kOpcodeSettings = 14;
constexpr UCHAR kOpcodeReadData = 3;
constexpr UCHAR kOpcodeStoreData = 4;
constexpr UCHAR kOpcodeReadWord = 5;
constexpr UCHAR kRunStateStreaming = 14;
constexpr UCHAR kRunStateStopped = 254;
