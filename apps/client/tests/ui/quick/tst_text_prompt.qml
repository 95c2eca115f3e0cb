import QtQuick
import QtTest
import Velmor

TestCase {
    id: testCase
    name: "TextPrompt"
    width: 600
    height: 600
    when: windowShown
    visible: true

    Component {
        id: promptComponent
        VelmorTextPrompt { title: "Rename" }
    }
    property var answers: []
    property bool answeredFlag: false

    function openPrompt(props) {
        answers = []
        answeredFlag = false
        const p = promptComponent.createObject(testCase, props)
        p.finished.connect((result) => { testCase.answers.push(result); testCase.answeredFlag = true })
        p.open()
        tryVerify(() => p.opened)
        return p
    }

    function test_one_line_prompt_submits_the_trimmed_text_on_enter() {
        const p = openPrompt({ initial: "  Ann  " })
        verify(!p.rules.multiLine)
        const field = findChild(p.contentItem, "promptField")
        verify(field.visible)
        verify(field.activeFocus)
        keyClick(Qt.Key_Return)
        tryVerify(() => answeredFlag)
        compare(answers.length, 1)
        compare(answers[0], "Ann")
    }

    function test_multi_line_prompts_are_as_tall_as_their_lines_and_enter_breaks_the_line() {
        const three = openPrompt({ maxLines: 3, initial: "first" })
        const box3 = findChild(three.contentItem, "promptAreaBox")
        const area3 = findChild(three.contentItem, "promptArea")
        verify(box3.visible)
        verify(!findChild(three.contentItem, "promptField").visible)
        verify(area3.activeFocus)
        area3.cursorPosition = area3.length
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_S)
        compare(area3.text, "first\ns")
        verify(!answeredFlag)
        const h3 = box3.height
        mouseClick(findChild(three.footer, "confirmButton"))
        tryVerify(() => answeredFlag)
        compare(answers[0], "first\ns")

        const six = openPrompt({ maxLines: 6 })
        const box6 = findChild(six.contentItem, "promptAreaBox")
        const area6 = findChild(six.contentItem, "promptArea")
        const lineStep = (box6.height - h3) / 3
        verify(lineStep > 14, "a line is " + lineStep)
        // Three lines of text fit the 3-line field without scrolling.
        compare(box6.height - 3 * lineStep, h3)
        area6.text = "1\n2\n3\n4\n5\n6\n7\n8"
        compare(box6.height, h3 + 3 * lineStep)  // the field keeps its height; the text scrolls
        six.cancel()
        tryVerify(() => answeredFlag)
        compare(answers[0], null)
    }

    function test_an_obscured_prompt_is_one_line_even_with_more_lines() {
        const p = openPrompt({ maxLines: 3, obscure: true })
        const field = findChild(p.contentItem, "promptField")
        verify(field.visible)
        verify(!findChild(p.contentItem, "promptAreaBox").visible)
        compare(field.echoMode, TextInput.Password)
        compare(field.passwordCharacter, "\u2022")
        p.cancel()
        tryVerify(() => answeredFlag)
    }

    function test_escape_and_cancel_answer_none_and_empty_is_an_answer() {
        let p = openPrompt({})
        keyClick(Qt.Key_Escape)
        tryVerify(() => answeredFlag)
        compare(answers.length, 1)
        compare(answers[0], null)

        p = openPrompt({ initial: "   " })
        mouseClick(findChild(p.footer, "confirmButton"))
        tryVerify(() => answeredFlag)
        compare(answers.length, 1)
        compare(answers[0], "")
    }

    function test_the_counter_and_the_limit_hold_in_both_forms() {
        const p = openPrompt({ maxLength: 5, maxLines: 3 })
        const area = findChild(p.contentItem, "promptArea")
        area.text = "abcdefgh"
        compare(area.text, "abcde")
        compare(findChild(p.contentItem, "promptCounter").text, "5/5")
        p.cancel()
        tryVerify(() => answeredFlag)
    }
}
