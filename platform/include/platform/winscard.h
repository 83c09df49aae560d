// The smart-card service calls the readers use, with the Windows signatures and values.
// Reader names are UTF-16; the IOCTL_SMARTCARD_TRANSMIT and IOCTL_SMARTCARD_POWER control codes
// carry out a transmission and a warm reset. A watched reader that has gone ends a status-change
// wait with SCARD_E_NO_READERS_AVAILABLE.
#pragma once

#include "platform/win32.h"

typedef ULONG_PTR SCARDCONTEXT;
typedef ULONG_PTR SCARDHANDLE;
typedef SCARDCONTEXT* LPSCARDCONTEXT;
typedef SCARDHANDLE* LPSCARDHANDLE;

#define SCARD_SCOPE_USER 0
#define SCARD_SCOPE_SYSTEM 2

#define SCARD_SHARE_EXCLUSIVE 1
#define SCARD_SHARE_SHARED 2
#define SCARD_SHARE_DIRECT 3

#define SCARD_PROTOCOL_UNDEFINED 0x00000000u
#define SCARD_PROTOCOL_T0 0x00000001u
#define SCARD_PROTOCOL_T1 0x00000002u
#define SCARD_PROTOCOL_RAW 0x00010000u
#define SCARD_PROTOCOL_Tx (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)

#define SCARD_LEAVE_CARD 0
#define SCARD_RESET_CARD 1
#define SCARD_UNPOWER_CARD 2
#define SCARD_EJECT_CARD 3

// SCardStatusW card states: one value each.
#define SCARD_UNKNOWN 0
#define SCARD_ABSENT 1
#define SCARD_PRESENT 2
#define SCARD_SWALLOWED 3
#define SCARD_POWERED 4
#define SCARD_NEGOTIABLE 5
#define SCARD_SPECIFIC 6

// Reader-state flags; the upper 16 bits of an event state count the reader's events.
#define SCARD_STATE_UNAWARE 0x00000000u
#define SCARD_STATE_IGNORE 0x00000001u
#define SCARD_STATE_CHANGED 0x00000002u
#define SCARD_STATE_UNKNOWN 0x00000004u
#define SCARD_STATE_UNAVAILABLE 0x00000008u
#define SCARD_STATE_EMPTY 0x00000010u
#define SCARD_STATE_PRESENT 0x00000020u
#define SCARD_STATE_ATRMATCH 0x00000040u
#define SCARD_STATE_EXCLUSIVE 0x00000080u
#define SCARD_STATE_INUSE 0x00000100u
#define SCARD_STATE_MUTE 0x00000200u

#define SCARD_WARM_RESET 2
#define IOCTL_SMARTCARD_POWER 0x00310004u
#define IOCTL_SMARTCARD_TRANSMIT 0x00310014u

#define SCARD_S_SUCCESS 0L
#define SCARD_F_INTERNAL_ERROR static_cast<LONG>(0x80100001u)
#define SCARD_E_CANCELLED static_cast<LONG>(0x80100002u)
#define SCARD_E_INVALID_HANDLE static_cast<LONG>(0x80100003u)
#define SCARD_E_INVALID_PARAMETER static_cast<LONG>(0x80100004u)
#define SCARD_E_INVALID_TARGET static_cast<LONG>(0x80100005u)
#define SCARD_E_NO_MEMORY static_cast<LONG>(0x80100006u)
#define SCARD_F_WAITED_TOO_LONG static_cast<LONG>(0x80100007u)
#define SCARD_E_INSUFFICIENT_BUFFER static_cast<LONG>(0x80100008u)
#define SCARD_E_UNKNOWN_READER static_cast<LONG>(0x80100009u)
#define SCARD_E_TIMEOUT static_cast<LONG>(0x8010000Au)
#define SCARD_E_SHARING_VIOLATION static_cast<LONG>(0x8010000Bu)
#define SCARD_E_NO_SMARTCARD static_cast<LONG>(0x8010000Cu)
#define SCARD_E_UNKNOWN_CARD static_cast<LONG>(0x8010000Du)
#define SCARD_E_CANT_DISPOSE static_cast<LONG>(0x8010000Eu)
#define SCARD_E_PROTO_MISMATCH static_cast<LONG>(0x8010000Fu)
#define SCARD_E_NOT_READY static_cast<LONG>(0x80100010u)
#define SCARD_E_INVALID_VALUE static_cast<LONG>(0x80100011u)
#define SCARD_E_SYSTEM_CANCELLED static_cast<LONG>(0x80100012u)
#define SCARD_F_COMM_ERROR static_cast<LONG>(0x80100013u)
#define SCARD_F_UNKNOWN_ERROR static_cast<LONG>(0x80100014u)
#define SCARD_E_INVALID_ATR static_cast<LONG>(0x80100015u)
#define SCARD_E_NOT_TRANSACTED static_cast<LONG>(0x80100016u)
#define SCARD_E_READER_UNAVAILABLE static_cast<LONG>(0x80100017u)
#define SCARD_E_NO_SERVICE static_cast<LONG>(0x8010001Du)
#define SCARD_E_SERVICE_STOPPED static_cast<LONG>(0x8010001Eu)
#define SCARD_E_UNSUPPORTED_FEATURE static_cast<LONG>(0x80100022u)
#define SCARD_E_NO_READERS_AVAILABLE static_cast<LONG>(0x8010002Eu)
#define SCARD_E_COMM_DATA_LOST static_cast<LONG>(0x8010002Fu)
#define SCARD_W_UNSUPPORTED_CARD static_cast<LONG>(0x80100065u)
#define SCARD_W_UNRESPONSIVE_CARD static_cast<LONG>(0x80100066u)
#define SCARD_W_UNPOWERED_CARD static_cast<LONG>(0x80100067u)
#define SCARD_W_RESET_CARD static_cast<LONG>(0x80100068u)
#define SCARD_W_REMOVED_CARD static_cast<LONG>(0x80100069u)

typedef struct {
  LPCWSTR szReader;
  LPVOID pvUserData;
  DWORD dwCurrentState;
  DWORD dwEventState;
  DWORD cbAtr;
  BYTE rgbAtr[36];
} SCARD_READERSTATEW, *LPSCARD_READERSTATEW;

extern "C" {
ZPH_PLATFORM_API LONG SCardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2,
                                            LPSCARDCONTEXT context);
ZPH_PLATFORM_API LONG SCardReleaseContext(SCARDCONTEXT context);
ZPH_PLATFORM_API LONG SCardCancel(SCARDCONTEXT context);
// A null groups lists every reader; a null readers asks for the length in characters.
ZPH_PLATFORM_API LONG SCardListReadersW(SCARDCONTEXT context, LPCWSTR groups, LPWSTR readers,
                                        LPDWORD length);
ZPH_PLATFORM_API LONG SCardConnectW(SCARDCONTEXT context, LPCWSTR reader, DWORD shareMode,
                                    DWORD preferredProtocols, LPSCARDHANDLE card,
                                    LPDWORD activeProtocol);
ZPH_PLATFORM_API LONG SCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                                     DWORD initialization, LPDWORD activeProtocol);
ZPH_PLATFORM_API LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition);
ZPH_PLATFORM_API LONG SCardBeginTransaction(SCARDHANDLE card);
ZPH_PLATFORM_API LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition);
ZPH_PLATFORM_API LONG SCardStatusW(SCARDHANDLE card, LPWSTR readerNames, LPDWORD readerLength,
                                   LPDWORD state, LPDWORD protocol, LPBYTE atr, LPDWORD atrLength);
ZPH_PLATFORM_API LONG SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout,
                                            LPSCARD_READERSTATEW readers, DWORD count);
ZPH_PLATFORM_API LONG SCardControl(SCARDHANDLE card, DWORD controlCode, LPCVOID inBuffer,
                                   DWORD inSize, LPVOID outBuffer, DWORD outSize,
                                   LPDWORD bytesReturned);
}
