# embed_text(<target> <input file> <c++ namespace> <variable>)
# Turns a text file of the source tree into a std::string_view constant at
# build time, so templates stay editable as plain files.
function(embed_text target input ns variable)
  get_filename_component(abs_input ${input} ABSOLUTE)
  get_filename_component(base ${input} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${base}_embed.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${abs_input} -DOUTPUT=${out}
            -DNAMESPACE=${ns} -DVARIABLE=${variable}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    DEPENDS ${abs_input} ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    COMMENT "embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
