// A hostile peer against the server: every request packet is built by hand, on the in-process network and
// through the UDP hub. Each row of the table is one attack with the outcome it must have on the host folder
// and in the replies.
#include "rig.h"

#include <functional>

namespace hostile {
namespace {

// One row of the table. The function makes its checks with the test macros, so a failed ASSERT
// leaves only that function and the rows after it still run.
struct Attack {
    const char* name;
    std::function<void(Rig&)> run;
    // Rows with this set are skipped on the in-process network and run only through the UDP hub.
    bool tunnel_only = false;
};

// The open mode goes in front of the path: 0 asks for reading, 2 for reading and writing.
std::vector<uint8_t> open_body(uint16_t mode, uint16_t id, const std::string& tail) { return word_then(mode, path_body(id, tail)); }

std::vector<uint8_t> job_settings(uint16_t printer) {
    JobSettings s{};
    s.copies = 1;
    s.paper = 1;
    // Copies exactly the 12 characters, without a terminator; whatever follows them in the field
    // is zero from the initializer.
    std::memcpy(s.capture_name, "LPT1 Capture", 12);
    return word_then(printer, bytes_of(s));
}

// Both names share one resource id, so the second path is appended without its leading two-byte
// id.
std::vector<uint8_t> rename_body(uint16_t id, const std::string& from, const std::string& to) {
    std::vector<uint8_t> b = path_body(id, from), t = path_body(id, to);
    b.insert(b.end(), t.begin() + 2, t.end());
    return b;
}

std::vector<uint8_t> name_body(const std::string& name) { return bytes_of(name16(name)); }

// Counts direct children only, so something made deeper down does not change the number. The
// folder must exist, or the iterator throws.
size_t entries(const fs::path& dir) { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator{})); }

// The spool files in the printer's area.
std::vector<std::string> spool_files(Rig& rig) {
    std::vector<std::string> out;
    // The order of a directory iterator is unspecified, so a caller may take element 0 as its job
    // only after checking that there is exactly one.
    for (auto& e : fs::directory_iterator(rig.drive.root / "TRELNT" / "TRLCTL" / "SLPT1"))
        if (e.path().filename() != "SPOOLER") out.push_back(e.path().filename().string());
    return out;
}

// Each row gets a server of its own, so rows may delete files, use up handles or damage the user
// database without regard to the others. Many rows end with an ordinary request that must succeed,
// which shows that the refusals before it did not come from a dead session.
const Attack ATTACKS[] = {
    // ---- the holes this server closes ----
    {"the user database and spool files by any spelling and through any share",
     [](Rig& rig) {
         Session admin(rig, 3, "ADMIN"), bob(rig, 2, "BOB");
         // The administrator's open succeeds first. It shows that the id and path name a real
         // file, so Bob's refusals below are about rights and not about a missing file.
         EXPECT_EQ(admin.result(REQ_OPEN, open_body(0, CONTROL, "\\USER")), RESULT_OK);
         ASSERT_EQ(admin.result(REQ_OPEN_PRINT_JOB, job_settings(LASER)), RESULT_OK);
         // Exactly one spool file must exist here, because its name goes into three of the
         // spellings below.
         ASSERT_EQ(spool_files(rig).size(), 1u);
         std::string spool = spool_files(rig)[0];
         const std::pair<uint16_t, std::string> spellings[] = {
             {CONTROL, "\\USER"}, {CONTROL, "\\.\\USER"}, {CONTROL, "\\\\USER"}, {CONTROL, "\\USER."},
             {CONTROL, "\\USER "}, {CONTROL, "\\user"}, {CONTROL, "\\.\\.\\USER."}, {TRELNT, "\\TRLCTL\\USER"},
             {TRELNT, "\\TRLCTL/.\\USER"}, {TRELNT, "\\trlctl\\\\user."}, {CONTROL, "\\SLPT1\\" + spool},
             {CONTROL, "\\.\\SLPT1.\\" + spool}, {TRELNT, "\\TRLCTL\\SLPT1\\" + spool}};
         for (const auto& [id, tail] : spellings)
             EXPECT_EQ(bob.result(REQ_OPEN, open_body(0, id, tail)), RESULT_ACCESS_DENIED) << tail;
         // The other control files keep the control directory's rights through a share that gives all rights.
         EXPECT_EQ(bob.result(REQ_OPEN, open_body(2, TRELNT, "\\TRLCTL\\.\\RESOURCE")), RESULT_ACCESS_DENIED);
         // The wildcard matches USER without spelling it, so a check that only compares the name
         // given would miss it.
         EXPECT_EQ(bob.result(REQ_DELETE, path_body(TRELNT, "\\TRLCTL\\US?R")), RESULT_ACCESS_DENIED);
         EXPECT_EQ(bob.result(REQ_RENAME, rename_body(TRELNT, "\\TRLCTL\\USER", "\\OLDUSER")), RESULT_ACCESS_DENIED);
         // Bob may create a file in this share, so the refused rename on the next line is decided
         // by its target and not by its source.
         EXPECT_EQ(bob.result(REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(TRELNT, "\\X.TXT"))), RESULT_OK);
         EXPECT_EQ(bob.result(REQ_RENAME, rename_body(TRELNT, "\\X.TXT", "\\TRLCTL\\.\\USER")), RESULT_ACCESS_DENIED);
         EXPECT_TRUE(rig.drive.exists("TRELNT/TRLCTL/USER"));
         EXPECT_TRUE(rig.drive.exists("TRELNT/X.TXT"));
     }},
    {"a drive-root share never shows the folder that holds it",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         for (const std::string tail : {"", "\\"}) {
             std::optional<Reply> r = bob.call(REQ_FIND_FIRST, word_then(0, path_body(ROOT, tail)));
             ASSERT_TRUE(r) << tail;
             ASSERT_EQ(r->header.result, RESULT_OK) << tail;
             // The reply carries a two-byte word and then the DOS find data, whose file name
             // starts at offset 30. The first entry must be the share's own file, not a dot entry
             // leading to the folder above.
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->body.data() + 2 + 30)), "ROOT.TXT") << tail;
             EXPECT_EQ(bob.result(REQ_CHDIR, path_body(ROOT, tail)), RESULT_OK) << tail;
         }
     }},
    {"buffered writes reach their own file when a process's files are closed",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         uint16_t a = bob.new_file(SHARE, "\\A.TXT");
         std::vector<uint8_t> data(100, 'A');
         // The write carries 100 bytes of a total of 300, so the server holds them while it waits
         // for the rest. Closing the process's files must bring them to A.TXT although the other
         // 200 never come.
         ASSERT_EQ(bob.result(REQ_WRITE, io_body(a, 0, 100, 300, data)), RESULT_OK);  // more follows: buffered
         EXPECT_EQ(bob.result(REQ_CLOSE_PROCESS_FILES, {}), RESULT_OK);
         EXPECT_EQ(rig.drive.read("SHARE/A.TXT"), data);
         uint16_t b = bob.create(SHARE, "\\B.TXT");
         // The row depends on the handle number being given out again: bytes still kept under that
         // number would land in B.TXT when it is closed, and B.TXT must stay empty.
         ASSERT_EQ(b, a);  // the same handle number names another file now
         EXPECT_EQ(bob.result(REQ_CLOSE, {uint8_t(b), uint8_t(b >> 8), 0, 0, 0, 2}), RESULT_OK);
         EXPECT_TRUE(rig.drive.read("SHARE/B.TXT").empty());
         EXPECT_EQ(rig.drive.read("SHARE/A.TXT"), data);
     }},
    {"a header length that disagrees with the datagram is dropped",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         uint16_t h = bob.new_file(SHARE, "\\W.TXT");
         // Four bytes carried, forty claimed by the count and by the header's length.
         auto body = io_body(h, 0, 40, 40, {1, 2, 3, 4});
         // The real datagram is 39 bytes of headers, 10 of write fields and 4 of data, 53 in all.
         // This header claims 89, and the next one 51. Neither may get a reply or change the file.
         bob.send(REQ_WRITE, body, uint16_t(39 + 10 + 40));
         EXPECT_FALSE(bob.wait(300));
         bob.send(REQ_WRITE, body, uint16_t(39 + 10 + 2));  // shorter than the datagram
         EXPECT_FALSE(bob.wait(300));
         EXPECT_TRUE(rig.drive.read("SHARE/W.TXT").empty());
         // The same four bytes with matching lengths are accepted, so the silence above came from
         // the lengths alone.
         EXPECT_EQ(bob.result(REQ_WRITE, io_body(h, 0, 4, 4, {1, 2, 3, 4})), RESULT_OK);
     },
     true},
    {"a transfer past 4 GB is refused",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         uint16_t h = bob.new_file(SHARE, "\\BIG.TXT");
         std::vector<uint8_t> data(32, 'x');
         // 0xFFFFFFF0 + 32 is 0x100000010, which wraps to 0x10 in 32 bits. A range check on the
         // wrapped sum would let the transfer through.
         EXPECT_EQ(bob.result(REQ_WRITE, io_body(h, 0xFFFFFFF0u, 32, 32, data)), RESULT_FAILED);
         // Here only 32 of 64 bytes have arrived, so the server must refuse on this first part
         // instead of accepting it and failing later.
         EXPECT_EQ(bob.result(REQ_WRITE, io_body(h, 0xFFFFFFF0u, 32, 64, data)), RESULT_FAILED);  // never answered early
         EXPECT_EQ(bob.result(REQ_READ, io_body(h, 0xFFFFFFF0u, 32, 32)), RESULT_FAILED);
         EXPECT_EQ(fs::file_size(rig.drive.root / "SHARE" / "BIG.TXT"), 0u);
         EXPECT_EQ(bob.result(REQ_WRITE, io_body(h, 0, 32, 32, data)), RESULT_OK);
     }},
    {"repeated control attaches from one socket keep one record",
     [](Rig& rig) {
         // The administrator's session has no user yet and attaches only at the end, when the
         // repeated attaches have had their chance to take up records.
         Session mallory(rig, 2), admin(rig, 3);
         ASSERT_EQ(mallory.attach(ATTACH_TYPE_CONTROL, "", {}), RESULT_OK);
         uint16_t first = mallory.connection;
         for (int i = 0; i < 6; ++i) {
             EXPECT_EQ(mallory.attach(ATTACH_TYPE_CONTROL, "", {}), RESULT_OK);
             // The same connection id must come back each time; a new id would mean that another
             // record was taken.
             EXPECT_EQ(mallory.connection, first);
         }
         EXPECT_EQ(admin.attach(ATTACH_TYPE_ATTACH, "ADMIN", ADMIN_PW), RESULT_OK);
     }},
    {"refused requests take no process slot",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         // Twelve different process ids each send four requests that must fail: an unknown
         // resource, a directory without create rights, and two uses of a handle that is not open.
         // If a refusal kept a slot, the ids would add up.
         for (uint16_t psp = 0x100; psp < 0x10C; ++psp) {
             bob.psp = psp;
             EXPECT_EQ(bob.result(REQ_OPEN, open_body(0, 0x0999, "\\X")), RESULT_NO_RESOURCE);
             EXPECT_EQ(bob.result(REQ_CREATE_NEW, word_then(0, path_body(CONTROL, "\\X"))), RESULT_ACCESS_DENIED);
             EXPECT_EQ(bob.result(REQ_CLOSE, {0x40, 0, 0, 0, 0, 2}), RESULT_DOS_ERROR | dos::ERROR_INVALID_HANDLE);
             EXPECT_EQ(bob.result(REQ_SEEK_FROM_END, {0x40, 0}), RESULT_DOS_ERROR | dos::ERROR_INVALID_HANDLE);
         }
         bob.psp = 0x200;
         // A process id not used before must still find a slot. The helper gives 0xFFFF when no
         // file was created.
         EXPECT_NE(bob.create(SHARE, "\\OK.TXT"), 0xFFFF);
     }},
    {"printing needs a logged-in user",
     [](Rig& rig) {
         Session mallory(rig, 2);
         // A control attach may name Bob without his password, but it does not log him in, so the
         // job is refused and no spool file may appear.
         ASSERT_EQ(mallory.attach(ATTACH_TYPE_CONTROL, "BOB", {}), RESULT_OK);
         EXPECT_EQ(mallory.result(REQ_OPEN_PRINT_JOB, job_settings(LASER)), RESULT_ACCESS_DENIED);
         EXPECT_TRUE(spool_files(rig).empty());
     }},
    {"a job belongs to its user, not to the connection id",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         uint16_t id = bob.connection;
         std::optional<Reply> job = bob.call(REQ_OPEN_PRINT_JOB, job_settings(LASER));
         // The checks below read byte 11 of the reply as the job's number, so the size is tested
         // before the body is used.
         ASSERT_TRUE(job && job->header.result == RESULT_OK && job->body.size() == 12);
         ASSERT_EQ(bob.result(REQ_DETACH, {}), RESULT_OK);
         Session carol(rig, 4, "CAROL");
         // Carol must have received Bob's old connection id, or the row would not show that
         // ownership follows the user.
         ASSERT_EQ(carol.connection, id);
         std::vector<uint8_t> cancel = {job->body[11]};
         auto printer = name_body("LASER");
         cancel.insert(cancel.end(), printer.begin(), printer.end());
         EXPECT_EQ(carol.result(REQ_CANCEL_PRINT_JOB, cancel), RESULT_ACCESS_DENIED);
         EXPECT_EQ(spool_files(rig).size(), 1u);
         Session admin(rig, 3, "ADMIN");
         // The administrator sends the very same bytes that Carol was refused, so only the user
         // decides the outcome.
         EXPECT_EQ(admin.result(REQ_CANCEL_PRINT_JOB, cancel), RESULT_OK);
         EXPECT_TRUE(spool_files(rig).empty());
     }},
    {"a print job closed with a plain close is a print job no more",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         std::optional<Reply> job = bob.call(REQ_OPEN_PRINT_JOB, job_settings(LASER));
         ASSERT_TRUE(job && job->header.result == RESULT_OK);
         uint16_t h = word_at(job->body, 0);
         // The plain close ends the job, and the handle number must then go to an ordinary file
         // for the rest of the row to mean anything.
         EXPECT_EQ(bob.result(REQ_CLOSE, {uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 2}), RESULT_OK);
         uint16_t file = bob.create(SHARE, "\\PLAIN.TXT");
         ASSERT_EQ(file, h);
         EXPECT_EQ(bob.result(REQ_WRITE, io_body(file, 0, 4, 4, {'d', 'a', 't', 'a'})), RESULT_OK);
         // If the server still took this handle for a job, the close would send the user's file to
         // the printer's queue; it must fail and leave the four bytes in place.
         EXPECT_EQ(bob.result(REQ_CLOSE_PRINT_JOB, {uint8_t(file), uint8_t(file >> 8), 0, 0, 0, 2}), RESULT_FAILED);
         EXPECT_EQ(rig.drive.read("SHARE/PLAIN.TXT"), (std::vector<uint8_t>{'d', 'a', 't', 'a'}));
     }},
    {"a reconnect hands the node's record only to its user",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         // The open file gives Bob's record something to lose: the handle count at the end shows
         // whether it outlived the record.
         bob.new_file(SHARE, "\\BOBS.TXT");
         // Carol, with her own password and proof, from Bob's node and socket.
         ipx::Address from = bob.wire->address();
         // The seed is made from the number 3, the node, the socket and the password. The same 3
         // goes into the request, so Carol's proof is valid and only the ownership of the record
         // is in question.
         uint16_t seed = attach_seed(3, from.node, from.socket(), CAROL_PW);
         std::optional<Reply> r = bob.attach_reply(ATTACH_TYPE_RECONNECT, "CAROL", CAROL_PW, 3,
                                                   login_proof(seed, name16("CAROL"), name16("TESTSRV")));
         ASSERT_TRUE(r);
         ASSERT_EQ(r->header.result, RESULT_OK);
         EXPECT_EQ(r->body.at(0), 1);  // a new connection: nothing of Bob's comes with it
         EXPECT_EQ(rig.server->statistics().open_handles, 0u);
     }},
    {"a reconnect from another socket ends with an error",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         // Bob's proof made for the new socket: the old record's requests would never be taken from there.
         bob.wire->use_socket(0x5555);
         ipx::Address from = bob.wire->address();
         uint16_t seed = attach_seed(2, from.node, from.socket(), BOB_PW);
         std::optional<Reply> r = bob.attach_reply(ATTACH_TYPE_RECONNECT, "BOB", BOB_PW, 2,
                                                   login_proof(seed, name16("BOB"), name16("TESTSRV")));
         ASSERT_TRUE(r);
         // A refusal must be sent, not silence, and not a success on a record that this socket
         // could not use.
         EXPECT_EQ(r->header.result, RESULT_FAILED);
     }},
    {"a late duplicate of an attach changes nothing",
     [](Rig& rig) {
         Session bob(rig, 2);
         bob.sequence = 10;
         ASSERT_EQ(bob.attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
         // The packet is copied here, before other requests are sent, so that the very bytes of
         // the attach can be delivered again.
         std::vector<uint8_t> attach_packet = bob.last_packet;
         uint16_t h = bob.new_file(SHARE, "\\D.TXT");
         ASSERT_EQ(bob.result(REQ_WRITE, io_body(h, 0, 2, 2, {'o', 'k'})), RESULT_OK);
         bob.send_raw(attach_packet);  // the network delivers the attach again
         std::optional<Reply> again = bob.wait();
         ASSERT_TRUE(again);
         EXPECT_EQ(again->header.result, RESULT_OK);
         EXPECT_EQ(again->header.connection_id, bob.connection);
         // The second write uses the handle opened before the duplicate. Had the duplicate started
         // a fresh record, the handle would be gone and the file would hold only the first two
         // bytes.
         EXPECT_EQ(bob.result(REQ_WRITE, io_body(h, 2, 2, 2, {'!', '!'})), RESULT_OK);
         EXPECT_EQ(rig.drive.read("SHARE/D.TXT"), (std::vector<uint8_t>{'o', 'k', '!', '!'}));
     }},
    {"a connection that takes every handle cannot keep others out",
     [](Rig& rig) {
         // Carol's session is made without a user, so that she attaches only after Bob has run out
         // of handles.
         Session bob(rig, 2, "BOB"), carol(rig, 4);
         uint16_t last = RESULT_OK;
         // The loop stops at the first refusal; the 300 bounds it if the server never refuses, and
         // the check after it then fails.
         for (int i = 0; i < 300 && last == RESULT_OK; ++i)
             last = bob.result(REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(SHARE, "\\F" + std::to_string(i))));
         EXPECT_EQ(last, RESULT_DOS_ERROR | dos::ERROR_TOO_MANY_OPEN_FILES);
         EXPECT_EQ(carol.attach(ATTACH_TYPE_ATTACH, "CAROL", CAROL_PW), RESULT_OK);
         // Bob attaches again: the files of his old record are closed.
         EXPECT_EQ(bob.attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_OK);
         EXPECT_EQ(rig.server->statistics().open_handles, 0u);
     }},
    {"an unreadable user database is the server's error, not a wrong password",
     [](Rig& rig) {
         // The file is removed from the host folder while the server is already running, so the
         // error arises at the attach and must reach the client as DOS's file-not-found.
         fs::remove(rig.drive.root / "TRELNT" / "TRLCTL" / "USER");
         Session bob(rig, 2);
         EXPECT_EQ(bob.attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW), RESULT_DOS_ERROR | dos::ERROR_FILE_NOT_FOUND);
     }},
    {"a share with an empty or relative local path is not loaded",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         for (const char* name : {"EMPTY", "RELATIVE"}) {
             // The request is a resource type byte followed by the fixed-size name.
             std::vector<uint8_t> find = {RESOURCE_DIRECTORY};
             auto n = name_body(name);
             find.insert(find.end(), n.begin(), n.end());
             EXPECT_EQ(bob.result(REQ_FIND_RESOURCE, find), RESULT_NO_RESOURCE) << name;
         }
         // Asking by id as well shows that the share is absent altogether and not merely hidden
         // from a search by name.
         EXPECT_EQ(bob.result(REQ_FIND_FIRST, word_then(0, path_body(EMPTY_PATH, "\\ROOT.TXT"))), RESULT_NO_RESOURCE);
     }},

    // ---- classes that held before ----
    {"escapes on every path request and both sides of a rename",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         // Counted before the requests, to be compared afterwards: a refusal that had already
         // created or removed an entry would show as a difference.
         size_t outside = entries(rig.outside), root = entries(rig.drive.root), pub = entries(rig.drive.root / "PUBLIC");
         // The tails climb with dots, mix slash kinds, leave out the leading backslash, or carry a
         // drive letter. Eight tails with eleven requests make 88 refusals, all with the same
         // code.
         for (const std::string tail : {"\\..\\PUBLIC\\X", "\\A\\..\\..\\X", "\\A/../../X", "..\\X", "X", "\\...\\X",
                                        "\\C:\\X", "\\C:X"}) {
             const std::pair<uint16_t, std::vector<uint8_t>> requests[] = {
                 {REQ_CHDIR, path_body(SHARE, tail)},
                 {REQ_FIND_FIRST, word_then(0x10, path_body(SHARE, tail))},
                 {REQ_MKDIR, path_body(SHARE, tail)},
                 {REQ_RMDIR, path_body(SHARE, tail)},
                 {REQ_DELETE, path_body(SHARE, tail)},
                 {REQ_CREATE_OR_TRUNCATE, word_then(0, path_body(SHARE, tail))},
                 {REQ_CREATE_NEW, word_then(0, path_body(SHARE, tail))},
                 {REQ_FILE_ATTRIBUTES, word_then(0, path_body(SHARE, tail))},
                 {REQ_OPEN, open_body(2, SHARE, tail)},
                 {REQ_RENAME, rename_body(SHARE, tail, "\\Y")},
                 {REQ_RENAME, rename_body(SHARE, "\\Y", tail)},
             };
             for (const auto& [code, body] : requests)
                 EXPECT_EQ(bob.result(code, body), RESULT_ACCESS_DENIED) << "code " << code << " tail " << tail;
         }
         EXPECT_EQ(entries(rig.outside), outside);
         EXPECT_EQ(entries(rig.drive.root), root);
         EXPECT_EQ(entries(rig.drive.root / "PUBLIC"), pub);
     }},
    {"a device name is a name inside the share",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         size_t outside = entries(rig.outside), root = entries(rig.drive.root);
         // The results of the creates are ignored on purpose: the server may refuse a device name
         // or make a file of it, as long as nothing appears outside the share.
         for (const char* device : {"\\CON", "\\NUL", "\\PRN", "\\AUX", "\\CLOCK$"}) bob.create(SHARE, device);
         EXPECT_EQ(entries(rig.outside), outside);
         EXPECT_EQ(entries(rig.drive.root), root);
     }},
    {"another connection's handles",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB"), carol(rig, 4, "CAROL");
         uint16_t h = bob.new_file(SHARE, "\\BOBS.TXT");
         // The answer is the one for a handle that does not exist, so Carol cannot tell that Bob
         // has it open.
         const uint16_t bad = RESULT_DOS_ERROR | dos::ERROR_INVALID_HANDLE;
         EXPECT_EQ(carol.result(REQ_WRITE, io_body(h, 0, 3, 3, {'b', 'a', 'd'})), bad);
         EXPECT_EQ(carol.result(REQ_READ, io_body(h, 0, 3, 3)), bad);
         EXPECT_EQ(carol.result(REQ_LOCK_RANGE, {uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 0, 10, 0, 0, 0}), bad);
         EXPECT_EQ(carol.result(REQ_CLOSE, {uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 2}), bad);
         // Bob's handle must have survived Carol's close, and the file must hold his two bytes and
         // none of hers.
         EXPECT_EQ(bob.result(REQ_WRITE, io_body(h, 0, 2, 2, {'o', 'k'})), RESULT_OK);
         EXPECT_EQ(rig.drive.read("SHARE/BOBS.TXT"), (std::vector<uint8_t>{'o', 'k'}));
     }},
    {"forged find states",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         // A 43-byte DOS find state made by hand, with a pattern of eleven question marks that
         // matches any name. No search was started in this session, so the server must report no
         // more files instead of passing the block on to DOS.
         std::vector<uint8_t> state(43, 0);
         state[0] = 3;
         std::memcpy(state.data() + 1, "???????????", 11);
         state[13] = 0;  // the first entry of the first directory DOS ever searched
         state[15] = 1;
         EXPECT_EQ(bob.result(REQ_FIND_NEXT, word_then(SHARE, state)), RESULT_DOS_ERROR | dos::ERROR_NO_MORE_FILES);
     }},
    {"administrative requests from other users",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB"), mallory(rig, 4);
         // This control attach names ADMIN but gives no password. The name alone must not bring
         // the administrator's rights, so both sessions are held to the same refusals.
         ASSERT_EQ(mallory.attach(ATTACH_TYPE_CONTROL, "ADMIN", {}), RESULT_OK);
         for (Session* s : {&bob, &mallory}) {
             EXPECT_EQ(s->result(REQ_UPDATE_SETTINGS, {0, 0, 0, 0, 0, 1, 0, 0}), RESULT_ACCESS_DENIED);
             EXPECT_EQ(s->result(REQ_DATE_TIME, {1, 0xC8, 0x07, 1, 1, 0, 0, 0}), RESULT_ACCESS_DENIED);
             EXPECT_EQ(s->result(REQ_LOCK_RESOURCE, name_body("TRLCTL")), RESULT_ACCESS_DENIED);
         }
     }},
    {"counts larger than the packet or the agreed size",
     [](Rig& rig) {
         Session bob(rig, 2);
         ASSERT_EQ(bob.attach(ATTACH_TYPE_ATTACH, "BOB", BOB_PW, 0, 0, 64), RESULT_OK);  // 64 bytes agreed
         uint16_t h = bob.new_file(SHARE, "\\C.TXT");
         // This count exceeds both the 10 bytes carried and the agreed 64. The next write really
         // carries its 100 bytes, so there only the agreed size stands in the way.
         EXPECT_EQ(bob.result(REQ_WRITE, io_body(h, 0, 200, 200, std::vector<uint8_t>(10, 'x'))), RESULT_FAILED);
         EXPECT_EQ(bob.result(REQ_WRITE, io_body(h, 0, 100, 100, std::vector<uint8_t>(100, 'x'))), RESULT_FAILED);
         EXPECT_TRUE(rig.drive.read("SHARE/C.TXT").empty());
     }},
    {"truncated headers",
     [](Rig& rig) {
         Session bob(rig, 2, "BOB");
         uint16_t h = bob.new_file(SHARE, "\\T.TXT");
         // The complete packet would delete T.TXT, so a shortened copy taken for a whole one would
         // show as a missing file.
         std::vector<uint8_t> full = bob.packet(REQ_DELETE, path_body(SHARE, "\\T.TXT"), bob.sequence, bob.connection);
         // 30 bytes are a bare IPX header; the other lengths end inside the request header, which
         // runs to byte 39.
         for (size_t n : {30u, 31u, 35u, 38u}) {
             bob.send_raw(std::vector<uint8_t>(full.begin(), full.begin() + long(n)));
             std::optional<Reply> r = bob.wait(300);
             // Silence and an error are both accepted here; only a reply reporting success fails
             // the row.
             if (r) {
                 EXPECT_NE(r->header.result, RESULT_OK) << n;
             }
         }
         EXPECT_TRUE(rig.drive.exists("SHARE/T.TXT"));
         EXPECT_EQ(bob.result(REQ_WRITE, io_body(h, 0, 1, 1, {'t'})), RESULT_OK);
     }},
};

class HostilePeer : public ::testing::TestWithParam<Wire> {};

// Runs once for each wire, with the row's name in the trace of any failure since all rows share
// one test.
TEST_P(HostilePeer, EveryAttackHasItsOutcome) {
    for (const Attack& a : ATTACKS) {
        if (a.tunnel_only && GetParam() != Wire::Udp) continue;
        SCOPED_TRACE(a.name);
        // Built anew for each row and destroyed before the next, so connections, handles and files
        // do not carry over.
        Rig rig(GetParam());
        // Without a resident server the requests would fail for the wrong reason, so this ends the
        // whole test and not just the row.
        ASSERT_TRUE(rig.server->resident());
        a.run(rig);
    }
}

// The second argument gives the two runs readable names instead of numbers.
INSTANTIATE_TEST_SUITE_P(Wires, HostilePeer, ::testing::Values(Wire::InProcess, Wire::Udp),
                         [](const auto& info) { return info.param == Wire::Udp ? "UdpHub" : "InProcessNetwork"; });

} // namespace
} // namespace hostile
