// stats_example.h - the -capstats report of the worked example, shared by the
// in-process report test and the end-to-end run that produces it: one capture
// file orders.cap with -exthdr -recnum that took, of database SALES, 3
// inserts and 1 update of ORDERS and 2 inserts and 1 delete of PARTS, and of
// STOCK 1 insert of ITEMS.
#ifndef QUILLON_TESTS_CAPTURE_STATS_EXAMPLE_H_
#define QUILLON_TESTS_CAPTURE_STATS_EXAMPLE_H_

namespace testsupport {

inline constexpr const char *kStatsExample =
    "\n"
    "Number of records written to capture files:\n"
    "\n"
    "  Capture file: orders.cap\n"
    "    Capture file options: EXTHDR, RECNUM\n"
    "\n"
    "    Database SALES                       Inserts  Updates  Deletes    Total\n"
    "      ORDERS                                   3        1        0        4\n"
    "      PARTS                                    2        0        1        3\n"
    "\n"
    "      *Database total*                         5        1        1        7\n"
    "\n"
    "    Database STOCK                       Inserts  Updates  Deletes    Total\n"
    "      ITEMS                                    1        0        0        1\n"
    "\n"
    "    *Capture file total*                       6        1        1        8\n"
    "\n";

}  // namespace testsupport

#endif  // QUILLON_TESTS_CAPTURE_STATS_EXAMPLE_H_
