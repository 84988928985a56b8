// One pass over the source folder: lock, settle, select, open, send, dispose.
#ifndef FILECOURIER_PASS_PASS_H_
#define FILECOURIER_PASS_PASS_H_

#include <re2/re2.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "journal/journal.h"
#include "log/log.h"
#include "mime/mail_groups.h"
#include "pass/dispose.h"
#include "pass/files.h"
#include "pass/pass_journal.h"
#include "pass/progress_line.h"
#include "pass/select.h"
#include "pass/source_folder.h"
#include "smtp/client.h"

namespace filecourier {

// How a pass runs besides its settings.
struct PassOptions {
  // Do everything up to the first MAIL FROM (lock, settle, select, open,
  // connect, authenticate, group into mails), then log at info level what
  // each mail would carry and what would become of each file, and QUIT:
  // send, dispose of, create and write nothing; the journal is only read.
  bool dry_run = false;
  // Shows how far the sending is; none: nothing shows it.
  ProgressLine* progress = nullptr;
  // Called at each step of the journal (tests end the process in it).
  Journal::Hook hook;
  // Called at each step of a copy (tests end the process in it).
  CopyHook copy_hook;
};

// Mails the files of `files.Source` that `filter` selects in messages of
// `mail` through `client` (one, or as many as `files.max_mail_size` needs),
// disposing of each message's files once it is accepted. Keeps references to every
// argument, which must outlive it; runs once.
class Pass {
 public:
  // `send_without_files`: a pass that selects nothing still mails `mail`.
  Pass(const Files& files, const mime::Mail& mail, bool send_without_files, const RE2& filter,
       smtp::Client& client, log::Logger& log, Clock now, PassOptions options = {})
      : files_(files),
        mail_(mail),
        send_without_files_(send_without_files),
        filter_(filter),
        client_(client),
        log_(log),
        now_(std::move(now)),
        options_(std::move(options)),
        disposer_(files, log, now_, options_.dry_run, options_.copy_hook) {}

  // Locks the source folder, settles the journal, lists, selects, opens,
  // sends, closes and disposes. A pass that finds the folder locked by
  // another ends at once. Every failure is logged.
  //
  // Without files.max_mail_size every selected file is opened before the
  // connection, and they stay open until the end of the send; with it, each
  // mail's files are opened when that mail is composed and closed before its
  // disposal, so that the descriptors open at once are those of one mail,
  // and no mail carries more files than the open-file limit leaves room for.
  // A file whose identity at its mail's opening differs from the one its
  // listing found (the size the grouping measured) is left for a later pass
  // with a warning, and its mail goes without it.
  //
  // Returns whether the pass did its work, which it did not exactly when:
  // it could not start (the journal cannot be used, or the lock failed with
  // a journal); the folder could not be listed; a selected file could not
  // be opened, had changed when its mail opened it, or none fits the
  // open-file limit; a mail was not accepted; a file was too big for any
  // mail; or a file of an accepted mail was not disposed of. A dry run
  // counts the same, as far as it goes. Nothing else counts: another pass at
  // work, nothing to send, a failed QUIT after the last mail, a journal
  // whose torn tail was cut off.
  bool Run();

 private:
  // Opens and locks the source folder; false when the pass ends there.
  bool Lock();
  // Opens the journal, if one is configured, and settles what earlier passes
  // left open; false when the pass ends there.
  bool Settle();
  // Lists the folder and selects the files to mail; with max_mail_size,
  // reads each one's identity for the grouping and leaves out those that
  // changed less than min_age seconds before the pass began. False when the
  // folder cannot be listed.
  bool Select();
  // Whether each mail's files are opened only when it is composed.
  bool PerMail() const { return files_.MaxMailSize != 0; }
  // Whether the file of `identity`, named `name`, changed less than min_age
  // seconds before the pass began (logged: it waits for a later pass).
  bool Young(const FileIdentity& identity, std::string_view name);
  // Opens the files of `mail`, in order, into open_, stopping at the first
  // that fails (logged); returns how many it kept, moved to `to` onwards (a
  // place of selected_ not after the mail's start), or none after a failure.
  // Each File views the identity of its SentFile there, which stays in
  // place while the File is open. Without max_mail_size it leaves out the
  // files that are young (Young); with it, those that changed since the
  // listing.
  std::optional<size_t> OpenFiles(std::span<const SentFile> mail, SentFile* to);
  // Mails the selected files over one session, in as many mails as the size
  // limit needs; disposes of each mail's files right after the server
  // accepted it.
  void Send();
  // Moves the files of the journal's message in doubt to the front
  // when every one of them is still there unchanged, so that they go again
  // first and alone; returns how many were moved.
  size_t InDoubtFirst();
  // Groups the selected files into mails of at most `limit` octets (0: no
  // limit), the first `alone` by themselves, and sends them over `session`
  // until one fails.
  void SendMails(smtp::MailSession& session, uint64_t limit, size_t alone);
  // Disposes of the mail before, then mails `group`, whose files are
  // `mail`, as mail `k` of `n` over `session`; returns whether the server
  // accepted it, or it had no file left to carry. Its files are disposed of
  // before the next mail or after the session's end, so that a single
  // mail's QUIT comes before its disposal.
  bool SendMail(smtp::MailSession& session, const mime::MailGroup& group, std::span<SentFile> mail,
                size_t k, size_t n);
  // Disposes of the files of the last accepted mail, if not yet done, and
  // records them in the journal.
  void DisposeAccepted();
  // Records in the journal what became of the sent files.
  void Finish();
  // Logs on a dry run what mail `k` of `n`, carrying `sent` in `size`
  // octets, would be, and what would become of its files.
  void Tell(std::span<const SentFile> sent, uint64_t size, size_t k, size_t n);

  const Files& files_;
  const mime::Mail& mail_;
  const bool send_without_files_;
  const RE2& filter_;
  smtp::Client& client_;
  log::Logger& log_;
  const Clock now_;
  PassOptions options_;
  const Disposer disposer_;

  std::optional<RealSourceFolder> folder_;  // held open, and locked, to the end
  std::optional<PassJournal> journal_;      // none without a configured journal
  std::set<std::string> settled_;           // names the journal keeps from this pass
  // When the listing began, read only for min_age; and how many selected
  // files it left for their age.
  std::time_t started_ = 0;
  size_t young_ = 0;
  // The listing's names, into which the selected files' names point.
  std::vector<char> names_;
  size_t left_ = 0;                  // matching files beyond the open-file room
  size_t room_ = SIZE_MAX;           // files that may be open at once
  std::vector<SentFile> selected_;   // one per selected file, in the order mailed
  // The files open now, in the order of the selected files they were opened
  // from: all of them without max_mail_size, the mail's being sent with it.
  // Each views the identity of its SentFile, which no step moves meanwhile.
  std::vector<File> open_;
  std::span<const SentFile> accepted_;  // the last accepted mail's, undisposed
  bool undisposed_ = false;             // whether accepted_ awaits its disposal
  std::optional<Error> failure_;  // of the mail that failed, logged after the session's end
  uint64_t sent_before_ = 0;      // octets of the mails accepted so far
  bool done_ = true;              // see Run
};

// Logs what the outcome `locked` of the source folder `source`'s lock means
// for the pass, and returns whether the pass goes on: not when another pass
// holds the lock, nor when the lock failed and the pass keeps a `journal`,
// which only the lock keeps to one pass at a time.
bool PassMayGoOn(log::Logger& log, const std::string& source, const Result<bool>& locked,
                 bool journal);

}  // namespace filecourier

#endif  // FILECOURIER_PASS_PASS_H_
