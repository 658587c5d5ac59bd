# Rebuilds SEED_DIR from MANIFEST (lines "BUILT_FILE|CARD_SUB_PATH"), so it holds exactly the
# files listed.
file(REMOVE_RECURSE ${SEED_DIR})
file(STRINGS ${MANIFEST} entries)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" pair "${entry}")
  list(GET pair 0 built)
  list(GET pair 1 card)
  get_filename_component(dir ${SEED_DIR}/${card} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${built} ${SEED_DIR}/${card} ONLY_IF_DIFFERENT)
endforeach()
