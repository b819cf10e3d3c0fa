/* A controller in C: opens a link on a device (or on a simulated printer of its own), sends one
 * message, prints every record until the printer's answer (or a failure) comes, and closes.
 *
 *   c_controller [DEVICE]
 *
 * Exit status: 0 the answer came, 1 a failure record, nothing within 5 s, or no link. */
#include <stdio.h>
#include <string.h>

#include "printerlink.h"

int main(int argc, char** argv) {
    const uint32_t hello = 0x3101;
    const unsigned char data[] = {0x01, 'h', 'e', 'l', 'l', 'o'}; /* starts with the type's low byte */
    pl_link* link = NULL;
    pl_record record;
    pl_status status;
    uint32_t id = 0;
    int result = 1;

    status = argc > 1 ? pl_open(argv[1], NULL, &link) : pl_open_simulated(NULL, &link);
    if (status != PL_OK) {
        fprintf(stderr, "c_controller: %s: %s\n", pl_status_text(status), pl_last_error());
        return 1;
    }
    status = pl_send(link, hello, data, sizeof data, 1, &id);
    if (status != PL_OK) {
        fprintf(stderr, "c_controller: %s\n", pl_status_text(status));
        pl_close(link);
        return 1;
    }
    while ((status = pl_receive(link, 5000, &record)) == PL_OK) {
        if (record.kind == PL_RECORD_MESSAGE) {
            uint32_t i;
            printf("message 0x%X, %u bytes:", (unsigned)record.type, (unsigned)record.size);
            for (i = 0; i < record.size; ++i) printf(" %02X", record.data[i]);
            printf("\n");
            if (record.type == hello && record.size == sizeof data && memcmp(record.data, data, sizeof data) == 0) {
                result = 0;
                break;
            }
        } else if (record.kind == PL_RECORD_SEND_FAILED && record.id == id) {
            fprintf(stderr, "c_controller: message %u could not be sent\n", (unsigned)id);
            break;
        } else {
            printf("record of kind %d\n", (int)record.kind);
        }
    }
    if (status != PL_OK) fprintf(stderr, "c_controller: %s\n", pl_status_text(status));
    pl_close(link); /* waits for the link's threads */
    return result;
}
