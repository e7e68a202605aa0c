// Every change a run would make is noted and answered as a real host would answer it once made;
// a folder that would have been created is "imagined": it has an id, and nothing is inside it.
#include "tools/dry_run_host.h"

#include <utility>

namespace psl {

DryRunHost::DryRunHost(Host& real, std::function<bool()> temporary_folder_creatable)
    : real_(real), temporary_folder_creatable_(std::move(temporary_folder_creatable)) {}

std::int32_t DryRunHost::Imagine() {
  const std::int32_t id = next_imagined_--;
  imagined_.insert(id);
  return id;
}

OSErr DryRunHost::FindFolder(std::int16_t domain, OSType folder_type, bool create_folder,
                             std::int16_t* found_vrefnum, std::int32_t* found_dir_id) {
  const OSErr found = real_.FindFolder(domain, folder_type, false, found_vrefnum, found_dir_id);
  if (found == noErr || !create_folder || !temporary_folder_creatable_ ||
      !temporary_folder_creatable_()) {
    return found;
  }
  would_create_temporary_folder = true;
  *found_vrefnum = 0;
  *found_dir_id = Imagine();
  return noErr;
}

OSErr DryRunHost::FSMakeFSSpec(std::int16_t vrefnum, std::int32_t dir_id, const std::string& name,
                               FSSpec* spec) {
  if (!IsImagined(dir_id)) return real_.FSMakeFSSpec(vrefnum, dir_id, name, spec);
  spec->vRefNum = vrefnum;
  spec->parID = dir_id;
  spec->name = name;
  return fnfErr;
}

OSErr DryRunHost::PBGetCatInfoSync(std::int16_t vrefnum, std::int32_t dir_id,
                                   const std::string& name, std::int32_t* item_dir_id) {
  if (IsImagined(dir_id)) return fnfErr;
  return real_.PBGetCatInfoSync(vrefnum, dir_id, name, item_dir_id);
}

OSErr DryRunHost::FSpDirCreate(const FSSpec& spec, std::int16_t /*script_tag*/,
                               std::int32_t* created_dir_id) {
  would_create_folders.push_back(spec.name);
  *created_dir_id = Imagine();
  return noErr;
}

OSErr DryRunHost::FSpOpenDF(const FSSpec& spec, std::int8_t permission, FileRef* ref) {
  if (IsImagined(spec.parID)) return fnfErr;
  return real_.FSpOpenDF(spec, permission, ref);
}

OSErr DryRunHost::SetFrontProcess(const ProcessSerialNumber& psn) {
  if (!fronted_pid) fronted_pid = psn.pid;
  return noErr;
}

FileRef DryRunHost::LockFolder(const FSSpec& folder_content, std::uint32_t /*max_wait_ms*/) {
  // A folder that does not exist yet has no other run in it.
  if (IsImagined(folder_content.parID)) {
    turn_free = true;
  } else {
    turn_free = real_.LockFolder(folder_content, 0).valid();  // given back at once
  }
  return FileRef();
}

bool DryRunHost::WaitNextEvent(EventMask /*mask*/, std::uint32_t /*sleep_ticks*/,
                               FileWatch* /*watch*/) {
  return false;
}

std::int64_t DryRunHost::GetSteadyNanoseconds() {
  // Once a start was asked for, every reading lies a day after the one before, so that the
  // launcher's post-start wait ends at its first poll instead of waiting for nobody.
  constexpr std::int64_t kDay = std::int64_t{24} * 60 * 60 * 1000000000;
  if (started_argv) steady_offset_ += kDay;
  return real_.GetSteadyNanoseconds() + steady_offset_;
}

bool DryRunHost::StartBackgroundProcess(const std::vector<std::string>& argv) {
  if (!started_argv) started_argv = argv;
  return true;
}

}  // namespace psl
