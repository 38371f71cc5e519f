# The program runs the ffmpeg and ffprobe it finds beside its executable. On Linux these are links to
# the Debian programs the build found, placed next to `target` after every build of it.
function(corvel_place_media_tools target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${CORVEL_FFMPEG} $<TARGET_FILE_DIR:${target}>/ffmpeg
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${CORVEL_FFPROBE} $<TARGET_FILE_DIR:${target}>/ffprobe
    VERBATIM)
endfunction()
