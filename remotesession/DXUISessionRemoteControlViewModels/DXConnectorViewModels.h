/*
 * Declares abstract interfaces that come mostly in threes: a factory, a view model and a delegate.
 * A factory hands out a view model as a unique_ptr, the receiver installs a delegate on it, and
 * events then arrive as calls on that delegate. Where an answer is needed, the call carries a
 * callback that takes it back. The printing client's own view model uses stored callbacks in place
 * of a delegate, one of which receives the view model for a print dialog.
 */
#pragma once

// Connectors: how session events outside the toolbar reach the views; the remote-printing client.
// Interfaces that the host application implements and the views call. Every member is required;
// a `delegate` is held weakly, callback properties are stored by value, and an operation whose
// name begins with `new` hands the new object to the caller.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Window.h"
#include "remotesession/DXUISessionRemoteControlViewModels/DXToolbarViewModels.h"

// Needed because several signatures name a class before its definition, such as a view model its
// delegate. An incomplete type is enough for the pointers and function types in these
// declarations. An interface added below and used earlier in the file needs a line here too.
class DXRemoteActionsConnectorViewModel;
class DXRemoteActionsConnectorDelegate;
class DXRemoteActionsConnectorViewModelFactory;
class DXRemotePrintingServerConnectorViewModel;
class DXRemotePrintingServerConnectorDelegate;
class DXRemotePrintingServerConnectorViewModelFactory;
class DXRemotePrintingClientConnectorViewModel;
class DXRemotePrintingClientConnectorDelegate;
class DXRemotePrintingClientConnectorViewModelFactory;
class DXRemoteScriptingServerConnectorViewModel;
class DXRemoteScriptingServerConnectorDelegate;
class DXRemoteScriptingServerConnectorViewModelFactory;
class DXRCSessionInfoConnectorViewModel;
class DXRCSessionInfoConnectorDelegate;
class DXRCSessionInfoConnectorViewModelFactory;
class DXRCSessionInfoConnectorParticipantViewModel;
class DXRemoteRebootClientConnectorViewModel;
class DXRemoteRebootClientConnectorDelegate;
class DXRemoteRebootClientConnectorViewModelFactory;
class DXChangeDirectionConnectorViewModel;
class DXChangeDirectionConnectorDelegate;
class DXChangeDirectionConnectorViewModelFactory;
class DXQuickStepsClientConnectorViewModel;
class DXQuickStepsClientConnectorDelegate;
class DXQuickStepsClientConnectorViewModelFactory;
class DXRemoteUpdateServerConnectorViewModel;
class DXRemoteUpdateServerConnectorViewModelFactory;
class DXRemotePrintingClientViewModel;
class DXRemotePrintingClientViewModelFactory;
class DXRemotePrintingPrintActionViewModel;
class DXRemotePrintingPrintActionViewModelFactory;

// Does nothing but carry the link to its delegate; the other connector view models with a delegate
// have the same shape.
class DX_EXPORT DXRemoteActionsConnectorViewModel {
 public:
  // Declared but not defined in the class, so one source file must supply it. Under the Itanium
  // C++ ABI used on Linux, the vtable and type information are emitted where this destructor is
  // defined, giving the class a single home for them.
  virtual ~DXRemoteActionsConnectorViewModel();
  // Lock the result and test it before each use, since the delegate may have gone in the meantime.
  virtual std::weak_ptr<DXRemoteActionsConnectorDelegate> delegate() const = 0;
  // Passing a delegate does not keep it alive; whoever installs it must own it elsewhere for as
  // long as events are wanted.
  virtual void setDelegate(std::weak_ptr<DXRemoteActionsConnectorDelegate> delegate) = 0;
};

// Plain requests with no arguments and no result, so the caller does not learn whether anything
// was opened.
class DX_EXPORT DXRemoteActionsConnectorDelegate {
 public:
  virtual ~DXRemoteActionsConnectorDelegate();
  virtual void openGeneralPreferences() = 0;
  virtual void openSecurityPreferences() = 0;
  virtual void openWakeOnLan() = 0;
};

// The caller becomes the sole owner of each new view model and has to store it; dropping the
// unique_ptr destroys the view model at once.
class DX_EXPORT DXRemoteActionsConnectorViewModelFactory {
 public:
  virtual ~DXRemoteActionsConnectorViewModelFactory();
  virtual std::unique_ptr<DXRemoteActionsConnectorViewModel>
  newRemoteActionsConnectorViewModel() = 0;
};

class DX_EXPORT DXRemotePrintingServerConnectorViewModel {
 public:
  virtual ~DXRemotePrintingServerConnectorViewModel();
  virtual std::weak_ptr<DXRemotePrintingServerConnectorDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<DXRemotePrintingServerConnectorDelegate> delegate) = 0;
};

// Takes the two events of the printer driver's installation: a question that needs an answer and a
// message that needs none.
class DX_EXPORT DXRemotePrintingServerConnectorDelegate {
 public:
  virtual ~DXRemotePrintingServerConnectorDelegate();
  // The answer travels through the callback and not through a return value, so the method may
  // return while the question is still open. The callback is passed by value, so an implementation
  // can keep it until then.
  virtual void showConfirmInstallPrinterDriverWithReplyCallback(
      std::function<void(bool)> replyCallback) = 0;
  virtual void showPrinterDriverInstalledMessage() = 0;
};

class DX_EXPORT DXRemotePrintingServerConnectorViewModelFactory {
 public:
  virtual ~DXRemotePrintingServerConnectorViewModelFactory();
  virtual std::unique_ptr<DXRemotePrintingServerConnectorViewModel>
  newRemotePrintingServerConnectorViewModel() = 0;
};

class DX_EXPORT DXRemotePrintingClientConnectorViewModel {
 public:
  virtual ~DXRemotePrintingClientConnectorViewModel();
  virtual std::weak_ptr<DXRemotePrintingClientConnectorDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<DXRemotePrintingClientConnectorDelegate> delegate) = 0;
};

// Receives failures and the course of document transfers. Transfer reports are separate calls, so
// an implementation that shows one entry per document has to remember its jobs.
class DX_EXPORT DXRemotePrintingClientConnectorDelegate {
 public:
  virtual ~DXRemotePrintingClientConnectorDelegate();
  virtual void showAskForConfirmationFailed() = 0;
  virtual void showErrorMessageWithErrorType(DXRemotePrintingErrorType errorType) = 0;
  // The job id comes with both the status and the progress report and ties them together; document
  // names alone may repeat between jobs.
  virtual void showDocumentTransferStatusWithJobId(std::int64_t jobId,
                                                   const std::string& documentName,
                                                   DXRemotePrintingTransferStatusType status) = 0;
  // The type sets no range for progress, so check what the sender delivers before scaling it for a
  // progress bar.
  virtual void showDocumentTransferProgressUpdateWithJobId(std::int64_t jobId,
                                                           const std::string& documentName,
                                                           double progress) = 0;
};

class DX_EXPORT DXRemotePrintingClientConnectorViewModelFactory {
 public:
  virtual ~DXRemotePrintingClientConnectorViewModelFactory();
  virtual std::unique_ptr<DXRemotePrintingClientConnectorViewModel>
  newRemotePrintingClientConnectorViewModel() = 0;
};

class DX_EXPORT DXRemoteScriptingServerConnectorViewModel {
 public:
  virtual ~DXRemoteScriptingServerConnectorViewModel();
  virtual std::weak_ptr<DXRemoteScriptingServerConnectorDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<DXRemoteScriptingServerConnectorDelegate> delegate) = 0;
};

// Follows a script from its download to its end. The download and start reports carry an operation
// identifier, while the finish and failure reports carry only the script, so two runs of the same
// script cannot be told apart by their end reports.
class DX_EXPORT DXRemoteScriptingServerConnectorDelegate {
 public:
  virtual ~DXRemoteScriptingServerConnectorDelegate();
  virtual void showDownloadStatusNotificationWithStatus(DXRemoteScriptingDownloadStatus status,
                                                        const std::string& operationIdentifier) = 0;
  virtual void showUnknownExtensionErrorWithFileExtension(const std::string& fileExtension) = 0;
  virtual void showStartExecutionNotificationWithScript(const std::string& script,
                                                        const std::string& operationIdentifier) = 0;
  // For an end without a result code; the variant below takes one. These are two separate methods,
  // so an implementation has to handle both.
  virtual void showFinishExecutionNotificationWithScript(const std::string& script) = 0;
  virtual void showFinishExecutionNotificationWithScriptResultCode(const std::string& script,
                                                                   std::int64_t resultCode) = 0;
  virtual void showExecutionFailedNotificationWithScript(const std::string& script) = 0;
};

class DX_EXPORT DXRemoteScriptingServerConnectorViewModelFactory {
 public:
  virtual ~DXRemoteScriptingServerConnectorViewModelFactory();
  virtual std::unique_ptr<DXRemoteScriptingServerConnectorViewModel>
  newRemoteScriptingServerConnectorViewModel() = 0;
};

class DX_EXPORT DXRCSessionInfoConnectorViewModel {
 public:
  virtual ~DXRCSessionInfoConnectorViewModel();
  virtual std::weak_ptr<DXRCSessionInfoConnectorDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<DXRCSessionInfoConnectorDelegate> delegate) = 0;
};

// The participant comes as a shared_ptr, so an implementation may hold on to it after the call. To
// match a leave with an earlier join, compare account IDs, since nothing here promises that the
// same object is passed both times.
class DX_EXPORT DXRCSessionInfoConnectorDelegate {
 public:
  virtual ~DXRCSessionInfoConnectorDelegate();
  virtual void supporterDidJoinSession(
      std::shared_ptr<DXRCSessionInfoConnectorParticipantViewModel> participant) = 0;
  virtual void supporterDidLeaveSession(
      std::shared_ptr<DXRCSessionInfoConnectorParticipantViewModel> participant) = 0;
};

class DX_EXPORT DXRCSessionInfoConnectorViewModelFactory {
 public:
  virtual ~DXRCSessionInfoConnectorViewModelFactory();
  // The short name differs from the other factories, which repeat the class name in theirs.
  virtual std::unique_ptr<DXRCSessionInfoConnectorViewModel> newViewModel() = 0;
};

// Read-only facts about one participant. The name comes in two forms, so a view need not cut the
// ID out of the text itself.
class DX_EXPORT DXRCSessionInfoConnectorParticipantViewModel {
 public:
  virtual ~DXRCSessionInfoConnectorParticipantViewModel();
  virtual std::string displayName() const = 0;
  virtual std::string displayNameWithoutID() const = 0;
  virtual DXAccountID accountID() const = 0;
  // Gives only the address as text; loading the picture is up to the view.
  virtual std::string accountPictureURL() const = 0;
};

class DX_EXPORT DXRemoteRebootClientConnectorViewModel {
 public:
  virtual ~DXRemoteRebootClientConnectorViewModel();
  virtual std::weak_ptr<DXRemoteRebootClientConnectorDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<DXRemoteRebootClientConnectorDelegate> delegate) = 0;
};

// Has no events, only a destructor. It still gives the view model a distinct delegate type to
// hold.
class DX_EXPORT DXRemoteRebootClientConnectorDelegate {
 public:
  virtual ~DXRemoteRebootClientConnectorDelegate();
};

class DX_EXPORT DXRemoteRebootClientConnectorViewModelFactory {
 public:
  virtual ~DXRemoteRebootClientConnectorViewModelFactory();
  virtual std::unique_ptr<DXRemoteRebootClientConnectorViewModel>
  newRemoteRebootClientConnectorViewModel() = 0;
};

class DX_EXPORT DXChangeDirectionConnectorViewModel {
 public:
  virtual ~DXChangeDirectionConnectorViewModel();
  virtual std::weak_ptr<DXChangeDirectionConnectorDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<DXChangeDirectionConnectorDelegate> delegate) = 0;
};

// Takes two refusals that need no answer and one question that does.
class DX_EXPORT DXChangeDirectionConnectorDelegate {
 public:
  virtual ~DXChangeDirectionConnectorDelegate();
  virtual void changeDirectionDenied() = 0;
  virtual void changeDirectionRestricted() = 0;
  // The seconds are unsigned, so a negative number cannot stand for no limit: -1 would arrive as
  // 18446744073709551615. The answer goes through the callback, which may be called after this
  // method has returned.
  virtual void confirmChangeDirectionWithDisplayName(const std::string& displayName,
                                                     std::uint64_t timerSeconds,
                                                     std::function<void(bool)> replyCallback) = 0;
};

class DX_EXPORT DXChangeDirectionConnectorViewModelFactory {
 public:
  virtual ~DXChangeDirectionConnectorViewModelFactory();
  virtual std::unique_ptr<DXChangeDirectionConnectorViewModel>
  newChangeDirectionConnectorViewModel() = 0;
};

class DX_EXPORT DXQuickStepsClientConnectorViewModel {
 public:
  virtual ~DXQuickStepsClientConnectorViewModel();
  virtual std::weak_ptr<DXQuickStepsClientConnectorDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<DXQuickStepsClientConnectorDelegate> delegate) = 0;
};

class DX_EXPORT DXQuickStepsClientConnectorDelegate {
 public:
  virtual ~DXQuickStepsClientConnectorDelegate();
  // The error is a bare number, unlike the printing client's enumerated type, so the compiler
  // cannot help with missing cases and an implementation needs a branch for values it does not
  // know.
  virtual void showErrorMessageWithErrorType(std::uint64_t errorType) = 0;
};

class DX_EXPORT DXQuickStepsClientConnectorViewModelFactory {
 public:
  virtual ~DXQuickStepsClientConnectorViewModelFactory();
  virtual std::unique_ptr<DXQuickStepsClientConnectorViewModel>
  newQuickStepsClientConnectorViewModel() = 0;
};

// Has no delegate and no operations, so a holder can do nothing with it but keep it and let it go.
class DX_EXPORT DXRemoteUpdateServerConnectorViewModel {
 public:
  virtual ~DXRemoteUpdateServerConnectorViewModel();
};

class DX_EXPORT DXRemoteUpdateServerConnectorViewModelFactory {
 public:
  virtual ~DXRemoteUpdateServerConnectorViewModelFactory();
  // The method name leaves out the word Server that the class name has; an override must use this
  // spelling.
  virtual std::unique_ptr<DXRemoteUpdateServerConnectorViewModel>
  newRemoteUpdateConnectorViewModel() = 0;
};

// Three callback properties, each with a getter and a setter. Because callbacks are stored by
// value, one that captures a shared_ptr to this view model makes a cycle that is never freed;
// capture a weak_ptr instead.
class DX_EXPORT DXRemotePrintingClientViewModel {
 public:
  virtual ~DXRemotePrintingClientViewModel();
  // May return an empty function if none was set. Calling an empty std::function throws
  // std::bad_function_call, so test it first.
  virtual std::function<void()> systemPrintOperationFinishedCallback() const = 0;
  virtual void setSystemPrintOperationFinishedCallback(
      std::function<void()> systemPrintOperationFinishedCallback) = 0;
  // The window is asked for when it is needed instead of being stored here. The returned pointer
  // can be null, so callers must check it.
  virtual std::function<std::shared_ptr<platform::ui::Window>()> documentWindowCallback() const = 0;
  virtual void setDocumentWindowCallback(
      std::function<std::shared_ptr<platform::ui::Window>()> documentWindowCallback) = 0;
  // Passes the print dialog's view model as a shared_ptr, so the receiver can keep it for as long
  // as its window is open.
  virtual std::function<void(std::shared_ptr<DXRemotePrintingPrintActionViewModel>)>
  printActionWindowCallback() const = 0;
  virtual void setPrintActionWindowCallback(
      std::function<void(std::shared_ptr<DXRemotePrintingPrintActionViewModel>)>
          printActionWindowCallback) = 0;
};

class DX_EXPORT DXRemotePrintingClientViewModelFactory {
 public:
  virtual ~DXRemotePrintingClientViewModelFactory();
  virtual std::unique_ptr<DXRemotePrintingClientViewModel> newRemotePrintingClientViewModel() = 0;
};

// The state behind one print dialog: the document, the printers, three possible actions and the
// closing calls. Views read it through the getters and report the user's choice back through
// selectActionType, ok and cancel.
class DX_EXPORT DXRemotePrintingPrintActionViewModel {
 public:
  virtual ~DXRemotePrintingPrintActionViewModel();
  virtual std::string documentName() const = 0;
  // An empty optional means that the number of pages is not known, which a view should keep apart
  // from zero pages.
  virtual std::optional<std::int64_t> numberOfPages() const = 0;
  // A name and not an index, so a view has to look it up in printerNames() and be ready not to
  // find it.
  virtual std::string selectedPrinterName() const = 0;
  virtual std::vector<std::string> printerNames() const = 0;
  // Each of the three actions has a pair: whether it can be chosen, and its state. The state is an
  // integer and not a bool, so do not assume that it has only two values.
  virtual bool printDocumentEnabled() const = 0;
  virtual std::int64_t printDocumentState() const = 0;
  virtual bool openSystemPrintingWindowEnabled() const = 0;
  virtual std::int64_t openSystemPrintingWindowState() const = 0;
  virtual bool openDocumentEnabled() const = 0;
  virtual std::int64_t openDocumentState() const = 0;
  virtual bool dontAskAgainInThisSession() const = 0;
  virtual std::function<void()> operationFinishedCallback() const = 0;
  virtual void setOperationFinishedCallback(std::function<void()> operationFinishedCallback) = 0;
  // Since ok() takes no argument, the choice has to be reported here before ok() is called.
  virtual void selectActionType(DXRemotePrintingActionType actionType) = 0;
  virtual void ok() = 0;
  virtual void cancel() = 0;
};

class DX_EXPORT DXRemotePrintingPrintActionViewModelFactory {
 public:
  virtual ~DXRemotePrintingPrintActionViewModelFactory();
  // Returns a unique_ptr, which converts to the shared_ptr that the print action callback expects,
  // so the new object can be passed straight on.
  virtual std::unique_ptr<DXRemotePrintingPrintActionViewModel> newPrintActionViewModel() = 0;
};
