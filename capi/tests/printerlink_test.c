/* The C interface from C: every call, its errors, and the embedded printer at the far end.
 *
 *   printerlink_c_tests CASE      (one case; ctest runs each as printerlink_c_tests.CASE) */
#define _XOPEN_SOURCE 600
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "printerlink.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

/* Returns 1 from the function it stands in, so it fits only functions that return int with 0 for
   success. The condition is evaluated once, which allows calls with side effects, and the do-while
   makes it a single statement, usable as an unbraced loop body. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: CHECK failed: %s (last error: %s)\n", __FILE__, \
                    __LINE__, #cond, pl_last_error());                               \
            return 1;                                                                \
        }                                                                            \
    } while (0)
#define CHECK_STATUS(call, expected) CHECK((call) == (expected))

/* The low byte of this type is 0x01, which is why the short messages written out by hand for it
   begin with 0x01; those of type 0x4202 begin with 0x02. */
static const uint32_t kHello = 0x3101;
/* Long enough for any answer of the embedded printer on a loaded machine. */
static const uint32_t kWaitMs = 10000;

/* Takes records until one of kind comes (others are skipped); 0 when it came. */
static int wait_for(pl_link* link, pl_record_kind kind, pl_record* record) {
    /* The time-out counts for each receive, not for the whole wait. Skipped records are gone, and
       on success record holds the one that matched. */
    for (;;) {
        const pl_status status = pl_receive(link, kWaitMs, record);
        if (status != PL_OK) {
            fprintf(stderr, "waiting for a record of kind %d: %s\n", (int)kind, pl_status_text(status));
            return 1;
        }
        if (record->kind == kind) return 0;
    }
}

/* size must be at least 1, since data[0] is written unconditionally. The size is mixed into the
   pattern: with 300 bytes, data[1] is 7 + 300 = 307, stored as 51. The pattern repeats only every
   256 bytes, so a 254-byte piece that is lost or out of place shows up in the comparison. */
static void fill(unsigned char* data, size_t size, uint32_t type) {
    size_t i;
    data[0] = (unsigned char)(type & 0xFF); /* a message's data starts with its type's low byte */
    for (i = 1; i < size; ++i) data[i] = (unsigned char)(i * 7 + size);
}

/* Sends size bytes and checks the echo: the same type and bytes. */
static int echo(pl_link* link, size_t size) {
    static unsigned char data[PL_MESSAGE_MAX];
    pl_record record;
    uint32_t id = 0;
    fill(data, size, kHello);
    CHECK_STATUS(pl_send(link, kHello, data, size, 1, &id), PL_OK);
    CHECK(id != 0);
    /* A send failure would be skipped here like other kinds, and the case would then fail by the
       time-out. */
    CHECK(wait_for(link, PL_RECORD_MESSAGE, &record) == 0);
    /* The size is compared before memcmp, so the comparison stays within data even if the record
       has another length. */
    CHECK(record.type == kHello && record.size == size && memcmp(record.data, data, size) == 0);
    return 0;
}

/* The link's statistics once messages_sent and messages_delivered have reached their counts: each
 * counter is written by its thread after what it counts is done, a record can come before it. */
static int settled_statistics(pl_link* link, uint64_t sent, uint64_t delivered, pl_statistics* statistics) {
    int tries;
    pl_record record;
    /* At 10 ms a try this waits about 10 seconds at most. */
    for (tries = 0; tries < 1000; ++tries) {
        CHECK_STATUS(pl_statistics_get(link, statistics, sizeof *statistics), PL_OK);
        /* Tests for at least the expected counts, so one count too many also ends the wait;
           callers that need exact numbers compare them afterwards. */
        if (statistics->messages_sent >= sent && statistics->messages_delivered >= delivered) return 0;
        /* A record arriving here fails the check, so callers must have taken all the records they
           expect before they ask for settled counters. */
        CHECK_STATUS(pl_receive(link, 10, &record), PL_E_TIMEOUT); /* a pause; nothing is on its way */
    }
    fprintf(stderr, "the counters did not reach %u sent, %u delivered\n", (unsigned)sent, (unsigned)delivered);
    return 1;
}

/* Prints the reason itself and returns NULL, because CHECK would return an int; callers check the
   pointer. */
static pl_link* open_simulated(void) {
    pl_link* link = NULL;
    if (pl_open_simulated(NULL, &link) != PL_OK) {
        fprintf(stderr, "pl_open_simulated: %s\n", pl_last_error());
        return NULL;
    }
    return link;
}

static int options_and_status(void) {
    pl_options options;
    int status;
    CHECK_STATUS(pl_options_init(NULL), PL_E_ARGUMENT);
    CHECK_STATUS(pl_options_init(&options), PL_OK);
    CHECK(options.struct_size == sizeof options && options.name == NULL && options.capture_file == NULL);
    CHECK(options.receive_abandon_ms == PL_FROM_SETTINGS && options.priority == PL_PRIORITY_FROM_SETTINGS);
    /* Depends on the status values running without gaps from PL_OK to PL_E_INTERNAL. A status
       added between them without a text in pl_status_text fails here. */
    for (status = PL_OK; status <= PL_E_INTERNAL; ++status) {
        CHECK(strcmp(pl_status_text(status), "unknown status") != 0);
    }
    CHECK(strcmp(pl_status_text(99), "unknown status") == 0);
    return 0;
}

static int open_errors(void) {
    /* Starts as a pointer that is not null, so the later comparison with NULL proves that pl_open
       wrote to it. */
    pl_link* link = (pl_link*)&link; /* must be cleared by a failed open */
    pl_options options;
    char longPath[100];
    CHECK_STATUS(pl_open("x", NULL, NULL), PL_E_ARGUMENT);
    CHECK_STATUS(pl_open(NULL, NULL, &link), PL_E_ARGUMENT);
    CHECK(link == NULL);
    CHECK_STATUS(pl_open("", NULL, &link), PL_E_ARGUMENT);
    /* Neither 0xFF nor 0xFE can begin a UTF-8 sequence, so the path is refused in the conversion,
       before a device is looked for. */
    CHECK_STATUS(pl_open("/dev/\xff\xfe", NULL, &link), PL_E_ARGUMENT);
    /* Makes a path of 99 characters, well over the limit of 63 that the error text names. */
    memset(longPath, 'a', sizeof longPath - 1);
    longPath[sizeof longPath - 1] = 0;
    CHECK_STATUS(pl_open(longPath, NULL, &link), PL_E_ARGUMENT);
    CHECK(strstr(pl_last_error(), "longer than 63") != NULL);
    /* No such device, and a path to something that is no device. */
    CHECK_STATUS(pl_open("\\\\.\\NoSuchPrinter", NULL, &link), PL_E_DEVICE);
    CHECK(link == NULL && strstr(pl_last_error(), "NoSuchPrinter") != NULL);
#if !defined(_WIN32)
    /* The path exists, unlike the one before, so the detail text has to tell a wrong kind of
       device from a missing one. */
    CHECK_STATUS(pl_open("/dev/null", NULL, &link), PL_E_DEVICE);
    CHECK(strstr(pl_last_error(), "not a link device") != NULL);
#endif
    /* Options: a wrong size, a name that is not UTF-8. */
    CHECK_STATUS(pl_options_init(&options), PL_OK);
    options.struct_size = 4;
    CHECK_STATUS(pl_open_simulated(&options, &link), PL_E_OPTIONS);
    /* Resets the struct_size of 4, so that the bad name is the only thing left to refuse. */
    CHECK_STATUS(pl_options_init(&options), PL_OK);
    /* C0 AF is an overlong form of a slash. It fails in the conversion of the options and so gives
       PL_E_ARGUMENT, not PL_E_OPTIONS. */
    options.name = "\xc0\xaf";
    CHECK_STATUS(pl_open_simulated(&options, &link), PL_E_ARGUMENT);
    /* Options that are right pass through. */
    CHECK_STATUS(pl_options_init(&options), PL_OK);
    options.receive_abandon_ms = 200;
    CHECK_STATUS(pl_open_simulated(&options, &link), PL_OK);
    CHECK(echo(link, 3) == 0);
    CHECK_STATUS(pl_close(link), PL_OK);
    return 0;
}

/* Runs the calls that take a link on a null, an invented and a closed handle. The other arguments
   are valid, so the handle is the only reason to refuse. */
static int bad_handles(void) {
    pl_link* handles[3];
    pl_record record;
    pl_statistics statistics;
    const unsigned char data[] = {0x01};
    int i;
    handles[0] = NULL;
    /* Points to nothing that belongs to the test, so the library has to look a handle up before it
       follows it. */
    handles[1] = (pl_link*)(size_t)0x7FFF1234; /* made up */
    handles[2] = open_simulated();
    CHECK(handles[2] != NULL);
    CHECK_STATUS(pl_close(handles[2]), PL_OK);
    for (i = 0; i < 3; ++i) {
        pl_link* link = handles[i];
        CHECK_STATUS(pl_send(link, kHello, data, 1, 1, NULL), PL_E_HANDLE);
        CHECK_STATUS(pl_receive(link, 0, &record), PL_E_HANDLE);
        CHECK_STATUS(pl_power(link, PL_POWER_QUERY), PL_E_HANDLE);
        CHECK_STATUS(pl_statistics_get(link, &statistics, sizeof statistics), PL_E_HANDLE);
        CHECK_STATUS(pl_printer_send(link, kHello, data, 1), PL_E_HANDLE);
        CHECK_STATUS(pl_printer_hint(link), PL_E_HANDLE);
        CHECK_STATUS(pl_printer_fault(link, "lost-ack", 1), PL_E_HANDLE);
        CHECK_STATUS(pl_printer_clear(link), PL_E_HANDLE);
        CHECK_STATUS(pl_printer_capture(link, NULL), PL_E_HANDLE);
        CHECK_STATUS(pl_close(link), PL_E_HANDLE); /* the closed one: closed twice */
    }
    /* A new link never gets the closed one's handle. */
    handles[0] = open_simulated();
    /* If handles were used again, the stale handle kept in handles[2] would suddenly reach the new
       link. */
    CHECK(handles[0] != NULL && handles[0] != handles[2]);
    CHECK_STATUS(pl_close(handles[0]), PL_OK);
    return 0;
}

static int message_sizes(void) {
    /* One byte longer than the largest message, so that even the refused size of 1021 describes
       memory that exists. */
    static unsigned char data[PL_MESSAGE_MAX + 1];
    /* Just below and just above the allowed range, and the largest size_t, which must be refused
       before any byte is read. */
    static const size_t refused[] = {0, PL_MESSAGE_MAX + 1, (size_t)-1};
    pl_statistics statistics;
    uint32_t id = 7;
    size_t i;
    pl_link* link = open_simulated();
    CHECK(link != NULL);
    fill(data, sizeof data, kHello);
    for (i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        CHECK_STATUS(pl_send(link, kHello, data, refused[i], 1, &id), PL_E_SIZE);
        CHECK_STATUS(pl_printer_send(link, kHello, data, refused[i]), PL_E_SIZE);
    }
    /* id still has its starting value, so a send refused for its size does not write to it. */
    CHECK(id == 7);
    CHECK_STATUS(pl_send(link, kHello, NULL, 4, 1, &id), PL_E_ARGUMENT);
    /* Priorities 3 and -1 are refused; the other cases send with 1 and 2. */
    CHECK_STATUS(pl_send(link, kHello, data, 4, 3, &id), PL_E_ARGUMENT);
    CHECK_STATUS(pl_send(link, kHello, data, 4, -1, &id), PL_E_ARGUMENT);
    /* 0x10000 is the first type that does not fit in 16 bits. */
    CHECK_STATUS(pl_printer_send(link, 0x10000, data, 4), PL_E_ARGUMENT);
    /* Only the one message that was right went out. */
    CHECK(echo(link, 4) == 0);
    CHECK(settled_statistics(link, 1, 1, &statistics) == 0);
    /* The refused calls count neither as sent nor as failed. */
    CHECK(statistics.messages_sent == 1 && statistics.send_failures == 0);
    CHECK_STATUS(pl_close(link), PL_OK);
    return 0;
}

/* Sizes at the packet edges (15 short form, 254 in one packet), each way. */
static int echo_every_size(void) {
    /* 508 is 2 x 254 and 509 one byte more; 763 is 3 x 254 + 1. */
    static const size_t sizes[] = {1, 2, 15, 16, 254, 255, 256, 508, 509, 763, 1019, PL_MESSAGE_MAX};
    static unsigned char data[PL_MESSAGE_MAX];
    pl_record record;
    size_t i;
    pl_link* link = open_simulated();
    CHECK(link != NULL);
    for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        CHECK(echo(link, sizes[i]) == 0);
        /* echo has a buffer of its own, so this one is filled separately, beginning with 0x02 for
           type 0x4202. */
        fill(data, sizes[i], 0x4202);
        CHECK_STATUS(pl_printer_send(link, 0x4202, data, sizes[i]), PL_OK);
        CHECK(wait_for(link, PL_RECORD_MESSAGE, &record) == 0);
        CHECK(record.type == 0x4202 && record.size == sizes[i] && memcmp(record.data, data, sizes[i]) == 0);
    }
    CHECK_STATUS(pl_close(link), PL_OK);
    return 0;
}

static int send_failure_id(void) {
    const unsigned char data[] = {0x01, 0x02};
    pl_record record;
    uint32_t first = 0, second = 0;
    pl_link* link = open_simulated();
    CHECK(link != NULL);
    CHECK_STATUS(pl_printer_fault(link, "lost-ack", 0), PL_OK);
    CHECK_STATUS(pl_send(link, kHello, data, sizeof data, 1, &first), PL_OK);
    /* An echo that arrives before the failure is skipped by wait_for. */
    CHECK(wait_for(link, PL_RECORD_SEND_FAILED, &record) == 0);
    /* The id is what ties a failure record to the send that caused it. */
    CHECK(record.id == first && record.reason == PL_SEND_NOT_ACKNOWLEDGED);
    /* The fault has to be gone before the second send, which must succeed on the same link. */
    CHECK_STATUS(pl_printer_clear(link), PL_OK);
    CHECK_STATUS(pl_send(link, kHello, data, sizeof data, 1, &second), PL_OK);
    CHECK(second != first);
    CHECK(wait_for(link, PL_RECORD_MESSAGE, &record) == 0);
    CHECK(record.type == kHello && record.size == sizeof data);
    CHECK_STATUS(pl_close(link), PL_OK);
    return 0;
}

static int dropped_message(void) {
    /* 600 bytes do not fit into one packet of 254, so there is a middle at which the printer can
       stop. */
    static unsigned char data[600];
    pl_record record;
    pl_options options;
    pl_link* link = NULL;
    CHECK_STATUS(pl_options_init(&options), PL_OK);
    CHECK_STATUS(pl_open_simulated(&options, &link), PL_OK);
    fill(data, sizeof data, 0x4202);
    /* A count of 1 spends the fault on the first message, so the second needs no pl_printer_clear. */
    CHECK_STATUS(pl_printer_fault(link, "stop-mid-message", 1), PL_OK);
    CHECK_STATUS(pl_printer_send(link, 0x4202, data, sizeof data), PL_OK);
    CHECK(wait_for(link, PL_RECORD_DROPPED, &record) == 0);
    CHECK(record.reason == PL_DROP_ABANDONED);
    /* The next message comes whole. */
    CHECK_STATUS(pl_printer_send(link, 0x4202, data, sizeof data), PL_OK);
    CHECK(wait_for(link, PL_RECORD_MESSAGE, &record) == 0);
    CHECK(record.size == sizeof data);
    CHECK_STATUS(pl_close(link), PL_OK);
    return 0;
}

static int power(void) {
    pl_record record;
    pl_link* link = open_simulated();
    CHECK(link != NULL);
    CHECK_STATUS(pl_power(link, 7), PL_E_ARGUMENT);
    CHECK_STATUS(pl_power(link, PL_POWER_ON), PL_OK);
    CHECK(wait_for(link, PL_RECORD_POWER, &record) == 0);
    CHECK(record.power == 1);
    CHECK_STATUS(pl_power(link, PL_POWER_OFF), PL_OK);
    /* Off and query go out back to back, and the first power record after them must already say 0. */
    CHECK_STATUS(pl_power(link, PL_POWER_QUERY), PL_OK);
    CHECK(wait_for(link, PL_RECORD_POWER, &record) == 0);
    CHECK(record.power == 0);
    CHECK_STATUS(pl_close(link), PL_OK);
    return 0;
}

static int statistics(void) {
    pl_statistics statistics;
    pl_link* link = open_simulated();
    CHECK(link != NULL);
    CHECK_STATUS(pl_statistics_get(link, NULL, sizeof statistics), PL_E_ARGUMENT);
    CHECK_STATUS(pl_statistics_get(link, &statistics, sizeof statistics - 1), PL_E_ARGUMENT);
    /* 300 bytes take two packets each way: 254 and the rest. */
    CHECK(echo(link, 300) == 0);
    CHECK(settled_statistics(link, 1, 1, &statistics) == 0);
    /* Packets sent and acknowledgements are only bounded from below, which leaves room for a
       packet sent again; the message itself must count once. */
    CHECK(statistics.messages_sent == 1 && statistics.packets_sent >= 2 && statistics.acks_received >= 2);
    CHECK(statistics.messages_delivered == 1 && statistics.data_packets_received == 2);
    CHECK(statistics.send_failures == 0 && statistics.messages_abandoned == 0);
    CHECK_STATUS(pl_close(link), PL_OK);
    return 0;
}

static int receive_timeouts(void) {
    const unsigned char data[] = {0x01, 0x05};
    pl_record record;
    pl_link* link = open_simulated();
    CHECK(link != NULL);
    CHECK_STATUS(pl_receive(link, 0, NULL), PL_E_ARGUMENT);
    /* A time-out of 0 asks without waiting, and an empty link gives the same status as a wait that
       ran out. */
    CHECK_STATUS(pl_receive(link, 0, &record), PL_E_TIMEOUT);
    CHECK_STATUS(pl_receive(link, 20, &record), PL_E_TIMEOUT);
    CHECK_STATUS(pl_send(link, kHello, data, sizeof data, 2, NULL), PL_OK);
    /* Calls pl_receive directly, without wait_for, so the echo has to be the very first record.
       The null id of the send above is allowed. */
    CHECK_STATUS(pl_receive(link, PL_INFINITE, &record), PL_OK);
    CHECK(record.kind == PL_RECORD_MESSAGE && record.type == kHello);
    CHECK_STATUS(pl_close(link), PL_OK);
    return 0;
}

/* Shared by two threads without a lock: link is set before pthread_create, and status and record
   are read only after pthread_join, which orders the accesses. */
struct taker {
    pl_link* link;
    pl_status status;
    pl_record record;
};

static void* take_forever(void* argument) {
    struct taker* taker = (struct taker*)argument;
    /* Refused while the test's own probe holds the link's taking for a moment: again. */
    do {
        taker->status = pl_receive(taker->link, PL_INFINITE, &taker->record);
    } while (taker->status == PL_E_BUSY);
    return NULL;
}

/* Starts a taker waiting on link and returns once it is inside pl_receive (a second taker is
 * refused then); 0 on success. */
static int start_waiting_taker(struct taker* taker, pthread_t* thread) {
    /* A record of its own, so that probing never writes into the one the taker is filling. */
    pl_record record;
    /* Starts as a time-out so that the loop below probes at least once. */
    pl_status status = PL_E_TIMEOUT;
    CHECK(pthread_create(thread, NULL, take_forever, taker) == 0);
    /* Until the taker is in: our own receive times out at once before, and is refused after. */
    while (status == PL_E_TIMEOUT) status = pl_receive(taker->link, 0, &record);
    /* Any other status also ends the loop, so this check is what proves the taker is in. Nothing
       may be on its way to the link, or the probe would take it and get PL_OK. */
    CHECK_STATUS(status, PL_E_BUSY);
    return 0;
}

static int receive_busy(void) {
    const unsigned char data[] = {0x02, 0x09};
    struct taker taker;
    pthread_t thread;
    memset(&taker, 0, sizeof taker);
    taker.link = open_simulated();
    CHECK(taker.link != NULL);
    CHECK(start_waiting_taker(&taker, &thread) == 0);
    /* The message starts at the printer, so the waiting thread gets a record without any send from
       this side. */
    CHECK_STATUS(pl_printer_send(taker.link, 0x4202, data, sizeof data), PL_OK);
    CHECK(pthread_join(thread, NULL) == 0);
    CHECK_STATUS(taker.status, PL_OK);
    CHECK(taker.record.kind == PL_RECORD_MESSAGE && taker.record.type == 0x4202);
    CHECK_STATUS(pl_close(taker.link), PL_OK);
    return 0;
}

static int close_wakes_taker(void) {
    struct taker taker;
    pthread_t thread;
    memset(&taker, 0, sizeof taker);
    taker.link = open_simulated();
    CHECK(taker.link != NULL);
    CHECK(start_waiting_taker(&taker, &thread) == 0);
    /* The taker waits without a time limit, so only the close can end its call; if it did not, the
       join below would hang. */
    CHECK_STATUS(pl_close(taker.link), PL_OK);
    CHECK(pthread_join(thread, NULL) == 0);
    /* PL_E_CLOSED, not PL_E_HANDLE: the taker's call had found the link before its handle was
       removed. */
    CHECK_STATUS(taker.status, PL_E_CLOSED);
    return 0;
}

static int record_after_close(void) {
    static unsigned char data[PL_MESSAGE_MAX];
    pl_record record;
    int i;
    pl_link* link = open_simulated();
    CHECK(link != NULL);
    fill(data, sizeof data, kHello);
    CHECK(echo(link, sizeof data) == 0);
    /* echo keeps its record to itself, so the message is sent again to leave a copy in this
       function's record. */
    CHECK_STATUS(pl_send(link, kHello, data, sizeof data, 1, NULL), PL_OK);
    CHECK(wait_for(link, PL_RECORD_MESSAGE, &record) == 0);
    /* Records left in the link at close (never taken) are given back with it. */
    for (i = 0; i < 5; ++i) CHECK_STATUS(pl_send(link, kHello, data, 10, 1, NULL), PL_OK);
    CHECK_STATUS(pl_printer_send(link, 0x4202, data, 40), PL_OK);
    /* Closes without waiting, so messages may be queued or still under way at this point. */
    CHECK_STATUS(pl_close(link), PL_OK);
    /* The record taken is ours: whole after the close. */
    CHECK(record.type == kHello && record.size == sizeof data && memcmp(record.data, data, sizeof data) == 0);
    /* OnLink refuses the handle before anything reaches record. */
    CHECK_STATUS(pl_receive(link, 0, &record), PL_E_HANDLE);
    return 0;
}

static int printer_calls(void) {
    pl_record record;
    pl_link* link = open_simulated();
    CHECK(link != NULL);
    CHECK_STATUS(pl_printer_fault(link, "no-such-fault", 1), PL_E_FAULT_KIND);
    /* The detail for an unknown fault names the kinds that exist, lost-ack among them. */
    CHECK(strstr(pl_last_error(), "lost-ack") != NULL);
    CHECK_STATUS(pl_printer_fault(link, NULL, 1), PL_E_ARGUMENT);
    /* The hint reaches us, and the link's answer to it comes back from the echo printer. */
    CHECK_STATUS(pl_printer_hint(link), PL_OK);
    CHECK(wait_for(link, PL_RECORD_MESSAGE, &record) == 0);
    CHECK(record.type == 0x7128);
    CHECK(wait_for(link, PL_RECORD_MESSAGE, &record) == 0);
    /* Two messages have to come in this order: the hint itself, then the answer 0x7129 echoed
       back. Its data[1] carries 0x28, the low byte of the hint's type. */
    CHECK(record.type == 0x7129 && record.size == 3 && record.data[1] == 0x28);
    /* A failing receive call is a device error, and the link goes on. */
    CHECK_STATUS(pl_printer_fault(link, "receive-error", 1), PL_OK);
    CHECK(wait_for(link, PL_RECORD_DEVICE_ERROR, &record) == 0);
    CHECK(record.error != 0);
    /* An ordinary round trip on the same link shows that the device error did not end it. */
    CHECK(echo(link, 8) == 0);
    CHECK_STATUS(pl_close(link), PL_OK);
#if !defined(_WIN32)
    {
        /* A link on a real line (a pty, with nobody at the far end) has no printer to drive. */
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        /* The far side of a pty can be opened only after grantpt and unlockpt have both succeeded. */
        CHECK(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
        CHECK_STATUS(pl_open(ptsname(master), NULL, &link), PL_OK);
        CHECK_STATUS(pl_printer_hint(link), PL_E_NOT_SIMULATED);
        CHECK_STATUS(pl_printer_fault(link, "lost-ack", 1), PL_E_NOT_SIMULATED);
        CHECK_STATUS(pl_close(link), PL_OK);
        /* The master stays open until the link has closed, since closing it earlier would hang up
           the line under the link. */
        close(master);
    }
#endif
    return 0;
}

static int capture(void) {
    const char* path = "printerlink_c_tests.capture.pcapng";
    unsigned char head[4] = {0};
    FILE* file;
    pl_link* link = open_simulated();
    CHECK(link != NULL);
    /* The refused path must leave the link usable, as the next call starts a capture on it. */
    CHECK_STATUS(pl_printer_capture(link, "/nonexistent/folder/x.pcapng"), PL_E_CAPTURE);
    CHECK_STATUS(pl_printer_capture(link, path), PL_OK);
    CHECK(echo(link, 20) == 0);
    /* A null path ends the capture while the link is still open. */
    CHECK_STATUS(pl_printer_capture(link, NULL), PL_OK);
    CHECK_STATUS(pl_close(link), PL_OK);
    file = fopen(path, "rb");
    CHECK(file != NULL);
    CHECK(fread(head, 1, sizeof head, file) == sizeof head);
    fclose(file);
    /* Removed before the bytes are checked, so a wrong header does not leave the file behind. */
    remove(path);
    /* These four bytes read the same in both byte orders, so the check holds whichever one the
       writer used. */
    CHECK(head[0] == 0x0A && head[1] == 0x0D && head[2] == 0x0D && head[3] == 0x0A); /* a section header */
    return 0;
}

/* A link's name is its own while it runs; a bad one is refused; the link's own capture of its
 * packets is written. */
static int named_links(void) {
    const char* path = "printerlink_c_tests.link.pcapng";
    unsigned char head[4] = {0};
    FILE* file;
    pl_options options;
    pl_link* first = NULL;
    pl_link* second = NULL;
    CHECK_STATUS(pl_options_init(&options), PL_OK);
    /* A name with path parts in it is refused as an option. */
    options.name = "../front";
    CHECK_STATUS(pl_open_simulated(&options, &second), PL_E_OPTIONS);
    options.name = "front";
    options.capture_file = "/nonexistent/folder/x.pcapng";
    /* This open fails with the name already set to "front"; the next one uses the same name, so
       the failure must not leave it taken. */
    CHECK_STATUS(pl_open_simulated(&options, &second), PL_E_CAPTURE);
    options.capture_file = path;
    CHECK_STATUS(pl_open_simulated(&options, &first), PL_OK);
    /* Without a capture file the second open can fail only over the name, and the later reopening
       does not overwrite the first link's capture. */
    options.capture_file = NULL;
    CHECK_STATUS(pl_open_simulated(&options, &second), PL_E_NAME_IN_USE);
    CHECK(second == NULL);
    CHECK(echo(first, 300) == 0);
    CHECK_STATUS(pl_close(first), PL_OK);
    /* Free again once its link has closed. */
    CHECK_STATUS(pl_open_simulated(&options, &second), PL_OK);
    CHECK(echo(second, 1) == 0);
    CHECK_STATUS(pl_close(second), PL_OK);
    /* Read only after the first link has closed, when its capture is complete. */
    file = fopen(path, "rb");
    CHECK(file != NULL);
    CHECK(fread(head, 1, sizeof head, file) == sizeof head);
    fclose(file);
    remove(path);
    CHECK(head[0] == 0x0A && head[1] == 0x0D && head[2] == 0x0D && head[3] == 0x0A);
    return 0;
}

struct test_case {
    const char* name;
    int (*run)(void);
};

/* A new case runs only once it is listed here; the name is what the command line argument is
   compared with. */
static const struct test_case kCases[] = {
    {"options_and_status", options_and_status}, {"open_errors", open_errors},
    {"bad_handles", bad_handles},               {"message_sizes", message_sizes},
    {"echo_every_size", echo_every_size},       {"send_failure_id", send_failure_id},
    {"dropped_message", dropped_message},       {"power", power},
    {"statistics", statistics},                 {"receive_timeouts", receive_timeouts},
    {"receive_busy", receive_busy},             {"close_wakes_taker", close_wakes_taker},
    {"record_after_close", record_after_close}, {"printer_calls", printer_calls},
    {"capture", capture},                       {"named_links", named_links},
};

int main(int argc, char** argv) {
    size_t i;
    int failed = 0, ran = 0;
    for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
        /* With an argument only the case of that exact name runs; without one they all do, and a
           failure does not stop the rest. */
        if (argc > 1 && strcmp(argv[1], kCases[i].name) != 0) continue;
        ++ran;
        if (kCases[i].run() != 0) {
            fprintf(stderr, "FAILED: %s\n", kCases[i].name);
            failed = 1;
        } else {
            printf("ok: %s\n", kCases[i].name);
        }
    }
    /* A misspelled name must not pass as a success with nothing run, so it gets exit code 2, apart
       from the 1 of a failed case. */
    if (ran == 0) {
        fprintf(stderr, "no case named %s\n", argc > 1 ? argv[1] : "");
        return 2;
    }
    return failed;
}
