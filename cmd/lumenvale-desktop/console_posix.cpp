namespace lv::desktop {

// Standard output and error are always there.
void attachParentConsole() {}

}  // namespace lv::desktop
