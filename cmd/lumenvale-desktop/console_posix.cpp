namespace lv::desktop {

// Standard output and error are always there.
void AttachParentConsole() {}

}  // namespace lv::desktop
