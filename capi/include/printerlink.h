/* The printer link as plain C: one opaque handle per link, messages in and records out, the
 * power commands, the link's statistics, and the embedded simulated printer for tests.
 *
 * C99 and C++ alike; the header needs nothing but <stddef.h> and <stdint.h>. Every call returns
 * a pl_status (PL_OK or an error, with a text from pl_status_text) and never lets an exception
 * out. Strings are UTF-8.
 *
 * Threads: pl_send, pl_power, pl_statistics and the printer calls may come from any thread at
 * once. A link has one taker: pl_receive from a second thread while one waits returns
 * PL_E_BUSY. pl_close may come from any thread; a pl_receive waiting on the link then returns
 * PL_E_CLOSED. A closed handle is never given out again, so a stale one is always refused with
 * PL_E_HANDLE. */
#ifndef PRINTERLINK_H
#define PRINTERLINK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define PL_CALL __cdecl
#if defined(PRINTERLINK_BUILD)
#define PL_API __declspec(dllexport)
#else
#define PL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define PL_CALL
#define PL_API __attribute__((visibility("default")))
#else
#define PL_CALL
#define PL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pl_link pl_link;

typedef enum pl_status {
    PL_OK = 0,
    PL_E_ARGUMENT = 1,    /* a null pointer, bad UTF-8, an unknown value */
    PL_E_HANDLE = 2,      /* a null, closed or unknown link */
    PL_E_SIZE = 3,        /* a message of 0 or more than PL_MESSAGE_MAX bytes: nothing was posted */
    PL_E_OPTIONS = 4,     /* the link's options were refused (size, name or value out of range) */
    PL_E_NAME_IN_USE = 5, /* a running link has that name */
    PL_E_DEVICE = 6,      /* the device does not open (pl_last_error says why) */
    PL_E_START = 7,       /* the link's threads could not be started */
    PL_E_TIMEOUT = 8,     /* no record within the time-out */
    PL_E_BUSY = 9,        /* another thread is taking this link's records */
    PL_E_CLOSED = 10,     /* the link was closed while the call waited */
    PL_E_NOT_SIMULATED = 11, /* a printer call on a link that has no embedded printer */
    PL_E_FAULT_KIND = 12, /* a fault name the simulated printer does not know */
    PL_E_CAPTURE = 13,    /* the capture file cannot be written */
    PL_E_NO_MEMORY = 14,
    PL_E_INTERNAL = 15    /* anything else; pl_last_error says what */
} pl_status;

/* The largest message, in bytes. */
#define PL_MESSAGE_MAX 1020
/* pl_receive waits for a record as long as it takes (or until the link is closed). */
#define PL_INFINITE 0xFFFFFFFFu
/* A DWORD option left to the link's settings, and the priority that is. */
#define PL_FROM_SETTINGS 0xFFFFFFFFu
#define PL_PRIORITY_FROM_SETTINGS 0x7FFFFFFF

/* The text of a status (a pl_status; any other value has one too), never null. */
PL_API const char* PL_CALL pl_status_text(int status);
/* What the last call on this thread that failed said of its failure (the device's error, the
 * path), or "" when it said nothing more than its status; valid until this thread's next call. */
PL_API const char* PL_CALL pl_last_error(void);

/* The options of one link: pl_options_init fills every field with "from the settings". */
typedef struct pl_options {
    uint32_t struct_size;          /* sizeof(pl_options) */
    const char* name;              /* null or "": unnamed */
    uint32_t receive_abandon_ms;   /* 10..60000, or PL_FROM_SETTINGS */
    uint32_t trace;                /* 0 off, 1 on, or PL_FROM_SETTINGS */
    uint32_t trace_level;          /* or PL_FROM_SETTINGS */
    const char* trace_file;        /* null: the default trace file */
    const char* capture_file;      /* null: no capture */
    int32_t priority;              /* a thread priority, or PL_PRIORITY_FROM_SETTINGS */
} pl_options;

PL_API pl_status PL_CALL pl_options_init(pl_options* options);

/* Opens a link on a device path (a tty such as "/dev/ttyUSB0@115200", a pty, "tcp:HOST:PORT",
 * or a simulated printer's "\\.\SimPrinter0"), with options (null: every field from the
 * settings). Returns once the device has answered the link's power query: a device that does not
 * open is PL_E_DEVICE, and no link is left behind. */
PL_API pl_status PL_CALL pl_open(const char* device, const pl_options* options, pl_link** link);
/* Opens a link on a simulated printer of its own, started in this process for the link's life:
 * it echoes every message, and the pl_printer_* calls drive it. */
PL_API pl_status PL_CALL pl_open_simulated(const pl_options* options, pl_link** link);
/* Stops the link and waits for its threads; records not taken are given back. The handle is
 * invalid afterwards. */
PL_API pl_status PL_CALL pl_close(pl_link* link);

/* Posts a message for the printer: its type, its data (size 1..PL_MESSAGE_MAX; a message's data
 * starts with its type's low byte) and priority 0..2 (2 first). *id (may be null) receives the
 * message's id, never 0, that a PL_RECORD_SEND_FAILED of this message carries. */
PL_API pl_status PL_CALL pl_send(pl_link* link, uint32_t type, const void* data, size_t size,
                                 int priority, uint32_t* id);

typedef enum pl_record_kind {
    PL_RECORD_MESSAGE = 1,        /* a message from the printer: type, size, data */
    PL_RECORD_SEND_FAILED = 2,    /* a message of ours could not be sent: id, reason */
    PL_RECORD_DROPPED = 3,        /* a message from the printer was dropped: reason */
    PL_RECORD_POWER = 4,          /* the device's power state: power */
    PL_RECORD_DEVICE_ERROR = 5,   /* a device call failed: error (the system's code) */
    PL_RECORD_POWER_ON_DONE = 6   /* the printer acknowledged a power-on message */
} pl_record_kind;

/* reason of PL_RECORD_SEND_FAILED */
#define PL_SEND_NOT_ACKNOWLEDGED 0 /* no ACK after every try, or the device failed */
#define PL_SEND_NACK 1             /* the second negative acknowledgement */
/* reason of PL_RECORD_DROPPED */
#define PL_DROP_RECEIVE_FAULT 0    /* the receive side met a fault and started over */
#define PL_DROP_TOO_LONG 0x100     /* longer than PL_MESSAGE_MAX bytes */
#define PL_DROP_ABANDONED 0x101    /* left unfinished (no packet for the abandon time, or a SYN) */
#define PL_DROP_DEVICE_ERROR 0x102 /* cut by a device error */
/* power of PL_RECORD_POWER: 0 off, 1 on, 2 standby; any other value as the device reported it */

/* One record: the caller's storage, the caller's once filled. */
typedef struct pl_record {
    pl_record_kind kind;
    uint32_t type;    /* MESSAGE: the message's type */
    uint32_t id;      /* SEND_FAILED: the failed message's id */
    uint32_t reason;  /* SEND_FAILED, DROPPED */
    uint32_t power;   /* POWER */
    uint32_t error;   /* DEVICE_ERROR */
    uint32_t size;    /* MESSAGE: bytes in data */
    unsigned char data[PL_MESSAGE_MAX];
} pl_record;

/* Takes the next record into *record, waiting at most timeout_ms (0: only what is there;
 * PL_INFINITE: until one comes or the link is closed). PL_E_TIMEOUT when none came. One taker at
 * a time per link. */
PL_API pl_status PL_CALL pl_receive(pl_link* link, uint32_t timeout_ms, pl_record* record);

typedef enum pl_power_command { PL_POWER_OFF = 0, PL_POWER_ON = 1, PL_POWER_QUERY = 2 } pl_power_command;
/* Switches the device's power, command a pl_power_command (ON and QUERY are answered with a
 * PL_RECORD_POWER); any other value is PL_E_ARGUMENT. */
PL_API pl_status PL_CALL pl_power(pl_link* link, int command);

/* What the link has seen since it opened, in the order and with the names of the link's own
 * counters. */
typedef struct pl_statistics {
    uint64_t packets_sent, resends, ack_timeouts, collisions, messages_sent, send_failures;
    uint64_t acks_received, acks_unexpected, acks_other_sequence, syns_received,
        data_packets_received, repeats_dropped, length_errors, checksum_mismatches, device_errors,
        messages_delivered, messages_abandoned, notifications;
} pl_statistics;

/* size: sizeof(pl_statistics), so that a later, longer structure keeps old callers working. */
PL_API pl_status PL_CALL pl_statistics_get(pl_link* link, pl_statistics* statistics, size_t size);

/* ---- The embedded simulated printer of a pl_open_simulated link ---------------------------- */
/* The printer sends a message (data as pl_send takes it, 1..PL_MESSAGE_MAX bytes). */
PL_API pl_status PL_CALL pl_printer_send(pl_link* link, uint32_t type, const void* data, size_t size);
/* The printer sends the reply hint (type 0x7128); the link answers it. */
PL_API pl_status PL_CALL pl_printer_hint(pl_link* link);
/* A fault for the next count matching events (0: every one, until cleared), by the names linkctl's
 * "printer fault" takes ("lost-ack", "stop-mid-message", ..., "receive-error"). */
PL_API pl_status PL_CALL pl_printer_fault(pl_link* link, const char* kind, unsigned count);
/* Drops every fault. */
PL_API pl_status PL_CALL pl_printer_clear(pl_link* link);
/* Starts a capture of every packet crossing the printer (pcapng for a path ending in .pcapng,
 * raw otherwise); null stops it and closes the file. */
PL_API pl_status PL_CALL pl_printer_capture(pl_link* link, const char* path);

#ifdef __cplusplus
}
#endif

#endif
