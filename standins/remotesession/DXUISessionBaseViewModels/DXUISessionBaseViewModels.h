/*
 * Declares the abstract types through which session view models are named, created and queried; it
 * holds no state and no logic. Some types are bare bases with nothing but a virtual destructor,
 * and small factories hand out new objects of three of them. The bare types come first because the
 * factories and the window content interface below use them in their return types.
 */
#pragma once

// Stand-in of the sibling session view-model framework: the interfaces the remote-control view
// models refine, return or name by type. Hosts implement them.

#include <cstdint>
#include <memory>
#include <string>

#include "standins/remotesession/DXFoundation/DXFoundation.h"
#include "standins/remotesession/DXUIBaseViewModels/DXUIBaseViewModels.h"

// Generates a class with only a virtual destructor, which lets an owner delete an implementation
// through the base pointer and lets dynamic_cast work on it. The macro is undefined after the
// list, so files including this header don't inherit the name.
#define DX_SIBLING_INTERFACE(Name) \
  class DX_SIBLING_EXPORT Name {   \
   public:                         \
    virtual ~Name() = default;     \
  };

// Named by type only.
DX_SIBLING_INTERFACE(DXConnectionInfoViewModel)
DX_SIBLING_INTERFACE(DXSessionCommentViewModel)
DX_SIBLING_INTERFACE(DXInvitationViewModel)
DX_SIBLING_INTERFACE(DXLocalVideoViewModel)
DX_SIBLING_INTERFACE(DXLocalVoIPViewModel)
DX_SIBLING_INTERFACE(DXImageBufferViewModel)
DX_SIBLING_INTERFACE(DXOneInSessionChatMessageViewModel)
DX_SIBLING_INTERFACE(DXSessionTitleViewModel)
DX_SIBLING_INTERFACE(DXRemoteScreenKeyboardViewModelFactory)
DX_SIBLING_INTERFACE(DXRemoteScreenMouseViewModelFactory)
DX_SIBLING_INTERFACE(DXRemoteCursorViewModelFactory)
DX_SIBLING_INTERFACE(DXRemoteScreenViewModelFactory)
DX_SIBLING_INTERFACE(DXRemoteScreenSessionMessageViewModelFactory)
DX_SIBLING_INTERFACE(DXSessionRecordingViewModelFactory)
DX_SIBLING_INTERFACE(DXLeaveSessionViewModelFactory)
DX_SIBLING_INTERFACE(DXRemoteControlWaitingRoomViewModelFactory)
DX_SIBLING_INTERFACE(DXRemoteControlToolbarViewModelCompositionFactory)

#undef DX_SIBLING_INTERFACE

class DX_SIBLING_EXPORT DXConnectionInfoViewModelFactory {
 public:
  virtual ~DXConnectionInfoViewModelFactory() = default;
  // The unique_ptr makes the caller the sole owner, so an implementation must not keep its own
  // owning pointer to the result.
  virtual std::unique_ptr<DXConnectionInfoViewModel> newConnectionInfoViewModel() = 0;
};

class DX_SIBLING_EXPORT DXSessionCommentViewModelFactory {
 public:
  virtual ~DXSessionCommentViewModelFactory() = default;
  virtual std::unique_ptr<DXSessionCommentViewModel> newSessionCommentViewModel() = 0;
};

class DX_SIBLING_EXPORT DXToolbarInvitationViewModelFactory {
 public:
  virtual ~DXToolbarInvitationViewModelFactory() = default;
  virtual std::unique_ptr<DXInvitationViewModel> newInvitationViewModel() = 0;
};

// A participant's account picture and names.
class DX_SIBLING_EXPORT DXOneAccountPictureImageViewModel : public DXAccountPictureImageViewModel {
 public:
  ~DXOneAccountPictureImageViewModel() override = default;
  virtual DXAccountID accountId() const = 0;
  // Complements the inherited displayName(), so an implementation has to supply both forms of the
  // name.
  virtual std::string displayNameWithoutId() const = 0;
};

// The content of a session's client window.
class DX_SIBLING_EXPORT DXClientWindowContentViewModel {
 public:
  virtual ~DXClientWindowContentViewModel() = default;
  virtual std::uint64_t contentType() const = 0;
  // Shared, unlike the unique_ptr results above: the content and its callers can hold the same
  // factory at once.
  virtual std::shared_ptr<DXLeaveSessionViewModelFactory> leaveSessionViewModelFactory() const = 0;
};
